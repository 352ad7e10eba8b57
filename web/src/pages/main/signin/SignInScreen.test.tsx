// The sign-in form against the scripted command layer: code entry, registration rules, send-code outcomes.
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc, PAGE_ROUTES, installFakeIpc } from "../../../lib/fake-ipc";
import { resetLanguageForTests } from "../../../lib/i18n/language";
import { MantineProvider } from "@mantine/core";
import { renderInPage } from "../../common/render";
import { SessionController, type SessionState } from "../session/session";
import { currentDictionary } from "../../../lib/i18n/dictionary";
import { SignInScreen } from "./SignInScreen";
import { stepHint, type HintInput } from "./signin";

const MEMBER = { user: { user_id: "u1", email: "a@b.ru", is_guest: false } };
let fake: FakeIpc;
let remove: () => void;
let session: SessionController;

function signedOut(signup: Record<string, unknown> = {}): SessionState {
  return {
    ...session.getState(),
    phase: "signed_out",
    signedOutReason: "error",
    config: { serviceEnabled: true, signup: { guestEnabled: true, registrationEnabled: true, freeSeatsAvailable: true, ...signup } },
  } as SessionState;
}

beforeEach(() => {
  localStorage.clear();
  fake = new FakeIpc("main").serveBackend([...PAGE_ROUTES, { method: "GET", path: "/me", body: { legal: { accepted: true } } }]).reply("trace_note", null);
  remove = installFakeIpc(fake);
  session = new SessionController({ now: () => Date.now(), track: () => undefined, forgetPersonalStores: () => undefined });
});

afterEach(() => {
  cleanup();
  session.dispose();
  remove();
  resetLanguageForTests();
});

async function toCodeStep(): Promise<void> {
  fireEvent.change(screen.getByRole("textbox", { name: "Почта" }), { target: { value: " a@b.ru " } });
  fireEvent.click(screen.getByRole("button", { name: "Получить код" }));
  await screen.findByText("Введите код из письма");
}

describe("e-mail code", () => {
  it("a pasted code with blanks keeps only its digits and submits once", async () => {
    fake.reply("auth_send_code", { resend_after: 30 }).reply("auth_code_login", MEMBER);
    renderInPage(<SignInScreen state={signedOut()} session={session} />);
    await toCodeStep();
    expect(fake.argsOf("auth_send_code")).toEqual([{ email: "a@b.ru", purpose: "login" }]);
    const field = screen.getByLabelText("Код из 6 цифр") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "12 34 5" } });
    expect(field.value).toBe("12345");
    expect(fake.argsOf("auth_code_login")).toHaveLength(0);
    fireEvent.change(field, { target: { value: "12 34 56" } });
    fireEvent.change(field, { target: { value: "123456" } });
    await waitFor(() => expect(session.getState().phase).toBe("signed_in"));
    expect(fake.argsOf("auth_code_login")).toEqual([{ email: "a@b.ru", code: "123456", expectGuestUpgrade: false }]);
    expect(screen.getByRole("button", { name: /^Отправить снова через \d{1,2} с$/ })).toBeDisabled();
  });

  it("a wrong code shows the user text with the tries left and clears the field", async () => {
    fake.reply("auth_send_code", {}).fail("auth_code_login", { code: "code_invalid", message: "bad code", status: 400, details: { attemptsLeft: 2 } });
    renderInPage(<SignInScreen state={signedOut()} session={session} />);
    await toCodeStep();
    fireEvent.change(screen.getByLabelText("Код из 6 цифр"), { target: { value: "000000" } });
    expect(await screen.findByRole("alert")).toHaveTextContent("Код не подошёл. Осталось попыток: 2.");
    expect((screen.getByLabelText("Код из 6 цифр") as HTMLInputElement).value).toBe("");
  });

  it("a resend asked too soon opens the code step with the backend's wait, capped at a minute", async () => {
    fake.fail("auth_send_code", { code: "code_resend_too_soon", message: "x", status: 429, details: { retryAfterSeconds: 95 } });
    renderInPage(<SignInScreen state={signedOut()} session={session} />);
    await toCodeStep();
    expect(screen.getByRole("button", { name: /^Отправить снова через (1:00|5\d с)$/ })).toBeDisabled();
  });

  it.each([
    ["mail_failed", "Письмо с кодом сейчас не отправляется."],
    ["code_disabled", "Вход по коду сейчас выключен."],
  ])("%s moves to the password step and marks the code way down", async (code, line) => {
    fake.fail("auth_send_code", { code, message: "x", status: 503 });
    renderInPage(<SignInScreen state={signedOut()} session={session} />);
    fireEvent.change(screen.getByRole("textbox", { name: "Почта" }), { target: { value: "a@b.ru" } });
    fireEvent.click(screen.getByRole("button", { name: "Получить код" }));
    expect(await screen.findByText(`${line} Войдите с паролем или зарегистрируйтесь.`)).toBeInTheDocument();
    // With the code way down, registration gets its tab.
    expect(screen.getByText("Регистрация")).toBeInTheDocument();
    expect(screen.getByLabelText("Пароль")).toBeInTheDocument();
  });
});

describe("password", () => {
  it("registration with a 7-character password keeps the submit disabled and shows the length hint", async () => {
    fake.reply("auth_register", MEMBER);
    renderInPage(<SignInScreen state={signedOut({ emailCodeEnabled: false })} session={session} />);
    fireEvent.click(screen.getByText("Регистрация"));
    fireEvent.change(screen.getByRole("textbox", { name: "Почта" }), { target: { value: "a@b.ru" } });
    fireEvent.change(screen.getByLabelText("Пароль"), { target: { value: "1234567" } });
    expect(screen.getByRole("button", { name: "Создать аккаунт" })).toBeDisabled();
    expect(screen.getByText("Пароль должен быть не короче 8 символов.")).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("Пароль"), { target: { value: "12345678" } });
    fireEvent.click(screen.getByRole("button", { name: "Создать аккаунт" }));
    await waitFor(() => expect(fake.argsOf("auth_register")).toHaveLength(1));
  });

  it("when the code way comes back and the register tab goes, the form signs in again", () => {
    const { rerender } = renderInPage(<SignInScreen state={signedOut({ emailCodeEnabled: false })} session={session} />);
    fireEvent.click(screen.getByText("Регистрация"));
    expect(screen.getByRole("button", { name: "Создать аккаунт" })).toBeInTheDocument();
    rerender(
      <MantineProvider>
        <SignInScreen state={signedOut({ emailCodeEnabled: true })} session={session} />
      </MantineProvider>,
    );
    expect(screen.queryByText("Регистрация")).toBeNull();
    expect(screen.getByRole("button", { name: "Войти" })).toBeInTheDocument();
  });

  it("a failed sign-in clears the password and shows the user text", async () => {
    fake.fail("auth_login", { code: "unauthorized", message: "Неверная почта или пароль.", status: 401 });
    renderInPage(<SignInScreen state={signedOut({ emailCodeEnabled: false })} session={session} />);
    fireEvent.change(screen.getByRole("textbox", { name: "Почта" }), { target: { value: "a@b.ru" } });
    fireEvent.change(screen.getByLabelText("Пароль"), { target: { value: "wrong-password" } });
    fireEvent.click(screen.getByRole("button", { name: "Войти" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Неверная почта или пароль.");
    expect((screen.getByLabelText("Пароль") as HTMLInputElement).value).toBe("");
  });
});

describe("screen parts", () => {
  it("guest button, hints and footer follow the configuration and the backend info", async () => {
    fake.reply("auth_guest", MEMBER);
    const state = { ...signedOut(), info: { app_version: "1.6.7", device_id: "0123456789abcdef" } } as SessionState;
    renderInPage(<SignInScreen state={state} session={session} />);
    expect(screen.getByText("Версия 1.6.7 · Устройство 01234567")).toBeInTheDocument();
    expect(screen.getByText("Пришлю на почту код для входа. Если аккаунта ещё нет, создам его.")).toBeInTheDocument();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Продолжить без аккаунта" })));
    expect(fake.argsOf("auth_guest")).toHaveLength(1);
  });

  it("shows why the sign-in at start failed until the user tries again", async () => {
    const failure = "Не удалось сохранить учётные данные в хранилище секретов: служба Secret Service не запущена в этом сеансе D-Bus";
    fake.fail("auth_guest", { code: "secure_store", message: failure, status: 0 });
    renderInPage(<SignInScreen state={{ ...signedOut(), signInError: failure }} session={session} />);
    expect(screen.getByRole("alert")).toHaveTextContent(failure);
    // The guest button fails the same way, in the same words.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Продолжить без аккаунта" })));
    expect(fake.argsOf("auth_guest")).toHaveLength(1);
    expect(screen.getByRole("alert")).toHaveTextContent(failure);
  });

  it("no guest button when guests are off; the whole form is disabled while the service is off", () => {
    const state = { ...signedOut({ guestEnabled: false }), blockedReason: "Профилактика" } as SessionState;
    state.config = { ...state.config!, serviceEnabled: false };
    renderInPage(<SignInScreen state={state} session={session} />);
    expect(screen.queryByText("Продолжить без аккаунта")).toBeNull();
    expect(screen.getByText("Профилактика")).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Почта" })).toBeDisabled();
  });

  it("a phone number typed from its first digit gets the plus and the 4th code digit submits", async () => {
    fake.reply("auth_request_flash_call", { resend_after: 45, phone_display: "+7 900 ***-**-67" }).reply("auth_flash_call_login", MEMBER);
    renderInPage(<SignInScreen state={signedOut()} session={session} />);
    fireEvent.click(screen.getByText("Телефон"));
    fireEvent.change(screen.getByLabelText("Номер телефона"), { target: { value: "79001234567" } });
    fireEvent.click(screen.getByRole("button", { name: "Позвонить мне" }));
    expect(await screen.findByText("Звоню на +7 900 ***-**-67")).toBeInTheDocument();
    expect(fake.argsOf("auth_request_flash_call")).toEqual([{ phone: "+79001234567" }]);
    // The masked number the backend wrote back is shown only: the login and a new call send the real one.
    fireEvent.change(screen.getByLabelText("Последние 4 цифры номера, с которого звонили"), { target: { value: "4567" } });
    await waitFor(() => expect(fake.argsOf("auth_flash_call_login")).toHaveLength(1));
    expect(fake.argsOf("auth_flash_call_login")[0]).toEqual({ phone: "+79001234567", code: "4567", expectGuestUpgrade: false });
  });

  it("a wrong call code clears the field and the call again goes to the number typed", async () => {
    fake
      .reply("auth_request_flash_call", { resend_after: 0, phone_display: "+7 900 ***-**-67" })
      .fail("auth_flash_call_login", { code: "code_invalid", message: "x", status: 400 });
    renderInPage(<SignInScreen state={signedOut()} session={session} />);
    fireEvent.click(screen.getByText("Телефон"));
    fireEvent.change(screen.getByLabelText("Номер телефона"), { target: { value: "+7 900 123-45-67" } });
    fireEvent.click(screen.getByRole("button", { name: "Позвонить мне" }));
    const field = (await screen.findByLabelText("Последние 4 цифры номера, с которого звонили")) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "0000" } });
    expect(await screen.findByRole("alert")).toHaveTextContent("Код не подошёл.");
    expect(field.value).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Позвонить снова" }));
    await waitFor(() => expect(fake.argsOf("auth_request_flash_call")).toHaveLength(2));
    expect(fake.argsOf("auth_request_flash_call")[1]).toEqual({ phone: "+7 900 123-45-67" });
  });
});

describe("slow server", () => {
  const SLOW = "Сервер отвечает дольше обычного. Вход продолжится сам.";
  afterEach(() => vi.useRealTimers());

  it.each([
    ["a pending password sign-in shows the note after 10 s", { emailCodeEnabled: false }, "Войти", true],
    ["a code that is still being sent is no sign-in", {}, "Получить код", false],
  ] as const)("%s", (_name, signup, button, shown) => {
    vi.useFakeTimers();
    const never = () => new Promise(() => undefined);
    fake.handle("auth_login", never).handle("auth_send_code", never);
    renderInPage(<SignInScreen state={signedOut(signup)} session={session} />);
    fireEvent.change(screen.getByRole("textbox", { name: "Почта" }), { target: { value: "a@b.ru" } });
    if (screen.queryByLabelText("Пароль")) fireEvent.change(screen.getByLabelText("Пароль"), { target: { value: "password-1" } });
    fireEvent.click(screen.getByRole("button", { name: button }));
    act(() => void vi.advanceTimersByTime(9_999));
    expect(screen.queryByText(SLOW)).toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.queryByText(SLOW) !== null).toBe(shown);
  });
});

describe("step hints", () => {
  const login = () => currentDictionary().account.login;
  const base: HintInput = { freeSeats: true, step: "password", registering: false, guestsAllowed: true, upgrade: false };
  it.each([
    ["no free seats", { freeSeats: false }, "hintNoSeats"],
    ["no free seats while a guest saves the account", { freeSeats: false, upgrade: true }, "hintNoSeats"],
    ["e-mail step", { step: "email" }, "hintEmailStep"],
    ["registering", { registering: true }, "hintRegister"],
    ["guests allowed", {}, "hintGuest"],
    ["guests not allowed", { guestsAllowed: false }, "hintContact"],
    ["a guest saving the account at the e-mail step", { upgrade: true, step: "email" }, null],
    ["a guest saving the account, registering", { upgrade: true, registering: true }, null],
  ] as const)("%s", (_name, patch, key) => {
    expect(stepHint(currentDictionary(), { ...base, ...patch })).toBe(key === null ? null : login()[key]);
  });
});
