// The settings window: which sections exist, keyboard navigation, the payment that holds it open;
// the app feedback dialog; the credits cards' offers; the crash boundary.
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc, installFakeIpc } from "../../../lib/fake-ipc";
import { readPlan } from "../../../lib/billing/credits";
import { formatRoubles } from "../../../lib/i18n/format";
import { ru } from "../../../lib/i18n/ru";
import { CrashBoundary } from "../../common/CrashBoundary";
import { renderInPage } from "../../common/render";
import type { BillingController, BillingSnapshot } from "../billing/billing";
import { CreditsPauseCard } from "../billing/CreditsCards";
import { CreditsContext, type CreditsView } from "../billing/CreditsContext";
import type { ChatTask } from "../chat/chats";
import type { SessionController, SessionState } from "../session/session";
import type { UpdateHook } from "../update/use-update-flow";
import { BillingPage } from "../billing/BillingPage";
import { noteAppVersion } from "../telemetry/app-version";
import { AppFeedbackDialog } from "./AppFeedbackDialog";
import { feedbackBody, feedbackPlatform, HISTORY_KEY } from "./feedback";
import { visibleSections, type SectionFacts } from "./sections";
import { SettingsWindow } from "./SettingsWindow";

const names = ru.chat.app.settingsSections;
const PLANS = [
  readPlan({ plan_id: "free", title: "Бесплатный", price_rub: 0, monthly_credits: 300 })!,
  readPlan({ plan_id: "pro", title: "Про", price_rub: 990, monthly_credits: 10000 })!,
  readPlan({ plan_id: "max", title: "Макс", price_rub: 2990, monthly_credits: 40000 })!,
];
const IDLE: BillingSnapshot = { payment: null, checking: false, failed: false, startError: null };

function credits(fields: Partial<CreditsView> = {}, billing: Partial<BillingSnapshot> = {}): CreditsView {
  const controller = { buy: vi.fn(async () => true), closePayment: vi.fn(), openInBrowser: vi.fn() } as unknown as BillingController;
  return {
    balance: { credits_balance: 0 },
    available: 0,
    plans: PLANS,
    plan: PLANS[0],
    guest: false,
    userId: "u1",
    quickBuy: true,
    typical: 50,
    billing: { ...IDLE, ...billing },
    controller,
    openBilling: vi.fn(),
    track: vi.fn(),
    ...fields,
  };
}

function state(guest: boolean): SessionState {
  return {
    phase: "signed_in",
    session: { user: { user_id: "u1", email: guest ? null : "a@b.ru", is_guest: guest } },
    info: { base_url: "https://api.nivora.example", device_id: "device-1234567", app_version: "1.6.7", os: "linux", os_version: "", has_stored_session: true },
    config: { features: {} },
    balance: { credits_balance: 0 },
    plans: [],
    currentPlan: "free",
    freeTier: null,
    emailProblem: null,
  } as unknown as SessionState;
}

const update: UpdateHook = {
  state: { phase: "idle" },
  installsOnExit: false,
  notification: null,
  checkForUpdate: vi.fn(),
  installUpdate: vi.fn(),
  reportActivity: vi.fn(),
};

function open(options: {
  guest?: boolean;
  view?: CreditsView;
  section?: "general" | "about" | "billing";
  onClose?: () => void;
  onSection?: (id: string) => void;
}) {
  const session = {
    signOut: vi.fn(),
    refreshPlans: vi.fn(async () => null),
    refreshBalance: vi.fn(),
    getState: () => state(options.guest ?? false),
  } as unknown as SessionController;
  return renderInPage(
    <SettingsWindow
      section={options.section ?? null}
      onSection={options.onSection ?? (() => undefined)}
      onClose={options.onClose ?? (() => undefined)}
      state={state(options.guest ?? false)}
      session={session}
      credits={options.view ?? credits({ guest: options.guest ?? false })}
      chats={[]}
      phoneLink={null}
      update={update}
      track={vi.fn()}
      onGuestUpgrade={vi.fn()}
      onFeedback={vi.fn()}
      onBrowserConnect={vi.fn()}
    />,
  );
}

let fake: FakeIpc;
let remove: () => void;
beforeEach(() => {
  localStorage.clear();
  fake = new FakeIpc("main");
  fake.reply("trace_note", null).serveBackend();
  remove = installFakeIpc(fake);
});
afterEach(() => {
  cleanup();
  remove();
});

describe("sections of the settings window", () => {
  const facts: SectionFacts = { signedIn: true, guest: false, memoryFeature: true, memoryPageBuilt: true, phoneLink: true };
  it.each<[string, Partial<SectionFacts>, string[]]>([
    ["a member with every feature", {}, ["general", "memory", "computer", "voice", "connections", "remote", "billing", "about"]],
    ["a guest: no connections", { guest: true }, ["general", "memory", "computer", "voice", "remote", "billing", "about"]],
    ["signed out", { signedIn: false }, ["general", "computer", "voice", "about"]],
    ["memory off in the configuration", { memoryFeature: false }, ["general", "computer", "voice", "connections", "remote", "billing", "about"]],
    ["the memory page not in this build", { memoryPageBuilt: false }, ["general", "computer", "voice", "connections", "remote", "billing", "about"]],
    ["no phone link", { phoneLink: false }, ["general", "memory", "computer", "voice", "connections", "billing", "about"]],
  ])("%s", (_name, change, expected) => {
    expect(visibleSections({ ...facts, ...change })).toEqual(expected);
  });

  it("a guest sees sign in instead of sign out, and no connections", () => {
    open({ guest: true });
    expect(screen.getByRole("button", { name: ru.account.general.signIn })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: ru.account.general.signOut })).toBeNull();
    expect(screen.queryByRole("tab", { name: names.connections.label })).toBeNull();
    expect(screen.getByRole("tab", { name: names.billing.label })).toBeInTheDocument();
  });

  it("a member sees sign out and the connections", () => {
    open({});
    expect(screen.getByRole("button", { name: ru.account.general.signOut })).toBeInTheDocument();
    expect(screen.getByRole("tab", { name: names.connections.label })).toBeInTheDocument();
  });

  it("moves through the sections with the arrow keys, going round", () => {
    const chosen: string[] = [];
    open({ section: "about", onSection: (id) => chosen.push(id) });
    const tablist = screen.getByRole("tablist");
    fireEvent.keyDown(tablist, { key: "ArrowDown" });
    fireEvent.keyDown(tablist, { key: "ArrowUp" });
    expect(chosen).toEqual(["general", "billing"]);
    expect(screen.getByRole("tab", { name: names.about.label })).toHaveAttribute("aria-selected", "true");
  });

  it("ignores Escape while a payment is shown, and closes on it otherwise", async () => {
    const onClose = vi.fn();
    const paying = credits(
      {},
      { payment: { paymentId: "p", url: "https://pay.example/x", planId: "pro", planTitle: "Про", startedAt: Date.now(), source: "billing" } },
    );
    const { unmount } = open({ view: paying, onClose, section: "general" });
    expect(screen.getByText(ru.account.billing.overlayTitle)).toBeInTheDocument();
    fireEvent.keyDown(screen.getByRole("tablist"), { key: "Escape" });
    await act(async () => undefined);
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: ru.account.window.close })).toBeDisabled();
    unmount();
    open({ onClose, section: "general" });
    fireEvent.keyDown(screen.getByRole("tablist"), { key: "Escape" });
    await waitFor(() => expect(onClose).toHaveBeenCalled());
  });
});

describe("app feedback", () => {
  it.each([
    ["Linux x86_64", "linux"],
    ["Win32", "windows"],
    ["MacIntel", "macos"],
    ["", "other"],
  ])("names the platform %j as %s", (platform, expected) => {
    expect(feedbackPlatform(platform)).toBe(expected);
  });

  it("sends the contact address only when allowed and valid", () => {
    expect(feedbackBody({ kind: "praise", message: "  спасибо  ", allowContact: true, email: "a@b.ru" }, "Linux")).toEqual({
      kind: "praise",
      message: "спасибо",
      contact_email: "a@b.ru",
      platform: "linux",
    });
    expect(feedbackBody({ kind: "praise", message: "x", allowContact: false, email: "a@b.ru" }, "Linux")).not.toHaveProperty("contact_email");
  });

  it("disables sending with a contact address lacking a dot in its domain; a sent one lands in the history", async () => {
    const send = vi.fn(async () => "fb-1");
    renderInPage(<AppFeedbackDialog email="a@localhost" onClose={vi.fn()} send={send} now={() => new Date(2026, 11, 17)} />);
    const texts = ru.chat.feedback;
    fireEvent.click(screen.getByText(texts.kinds.suggestion));
    fireEvent.change(screen.getByLabelText(texts.messageLabel), { target: { value: `Добавьте   тёмную\nтему ${"и ещё ".repeat(20)}` } });
    fireEvent.click(screen.getByLabelText(texts.allowContact));
    const sendButton = screen.getByRole("button", { name: texts.send });
    expect(sendButton).toBeDisabled();
    fireEvent.change(screen.getByLabelText(texts.emailLabel), { target: { value: "a@mail.ru" } });
    expect(sendButton).toBeEnabled();
    fireEvent.click(sendButton);
    await screen.findByText(texts.sent);
    expect(send).toHaveBeenCalledWith(expect.objectContaining({ kind: "suggestion", allowContact: true, email: "a@mail.ru" }));
    const [entry] = JSON.parse(localStorage.getItem(HISTORY_KEY)!);
    expect(entry.preview).toBe(`Добавьте тёмную тему ${"и ещё ".repeat(20)}`.slice(0, 80));
    expect(screen.getByText(/17 дек · предложение — «Добавьте тёмную тему/)).toHaveTextContent("…»");
  });
});

describe("credits pause card", () => {
  const paused = {
    id: "t1",
    status: "waiting_credits",
    creditsWait: { code: "insufficient_credits", message: "", available: 0, since: "" },
  } as unknown as ChatTask;

  it("offers a member on the free plan the two first subscriptions and buys the chosen one", async () => {
    const view = credits();
    renderInPage(
      <CreditsContext.Provider value={view}>
        <CreditsPauseCard task={paused} chatId="c1" />
      </CreditsContext.Provider>,
    );
    const offers = document.querySelectorAll(".credits-offer");
    expect([...offers].map((offer) => [offer.getAttribute("data-plan"), offer.getAttribute("data-primary")])).toEqual([
      ["pro", "false"],
      ["max", "true"],
    ]);
    expect(offers[1]).toHaveTextContent(ru.account.billing.tasksLikeYours(800));
    fireEvent.click(offers[1]);
    expect(view.controller.buy).toHaveBeenCalledWith(PLANS[2], "pause_card");
    expect(view.track).toHaveBeenCalledWith("credits_offers_shown", { surface: "pause_card", plans: ["pro", "max"], current_plan: "free" });
    expect(view.track).toHaveBeenCalledWith("credits_quick_buy_clicked", { surface: "pause_card", plan_id: "max", kind: "subscription", current_plan: "free" });
  });

  it("offers a guest the top-up button, which opens billing", () => {
    const view = credits({ guest: true });
    renderInPage(
      <CreditsContext.Provider value={view}>
        <CreditsPauseCard task={paused} chatId="c1" />
      </CreditsContext.Provider>,
    );
    expect(document.querySelector(".credits-offer")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: ru.account.creditsPause.topUp }));
    expect(view.track).toHaveBeenCalledWith("credits_pause_offer_clicked", {});
    expect(view.openBilling).toHaveBeenCalled();
  });

  it("while paying, asks to finish the payment and offers to close it", () => {
    const view = credits(
      {},
      { payment: { paymentId: "p", url: "https://pay.example/x", planId: "pro", planTitle: "Про", startedAt: 0, source: "pause_card" } },
    );
    renderInPage(
      <CreditsContext.Provider value={view}>
        <CreditsPauseCard task={paused} chatId="c1" />
      </CreditsContext.Provider>,
    );
    fireEvent.click(screen.getByRole("button", { name: ru.account.creditsPause.closePayment }));
    expect(view.controller.closePayment).toHaveBeenCalled();
  });
});

describe("crash boundary", () => {
  function Broken(): never {
    throw new Error("сломалось");
  }

  it("reports a render failure once and restarts the page after the report, 3 s at most", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const report = vi.fn(() => new Promise<boolean>(() => undefined));
    const reload = vi.fn();
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    try {
      renderInPage(
        <CrashBoundary reporter={{ report }} kind="panel" reload={reload}>
          <Broken />
        </CrashBoundary>,
      );
      expect(report).toHaveBeenCalledTimes(1);
      expect(report.mock.calls[0]).toEqual(["render_crash", expect.any(Error), expect.stringContaining("Broken")]);
      expect(screen.getByText(ru.chat.crash.panelBody)).toBeInTheDocument();
      fireEvent.click(screen.getByRole("button", { name: ru.chat.crash.restart }));
      await act(async () => vi.advanceTimersByTimeAsync(2800));
      expect(reload).not.toHaveBeenCalled();
      await act(async () => vi.advanceTimersByTimeAsync(200));
      expect(reload).toHaveBeenCalledTimes(1);
    } finally {
      quiet.mockRestore();
      vi.useRealTimers();
    }
  });
});

describe("billing page", () => {
  const DAY = 24 * 3_600_000;
  const subscribed = readPlan({
    plan_id: "pro",
    title: "Про",
    price_rub: 990,
    monthly_credits: 10000,
    subscription_expires_at: Date.now() + 20 * DAY,
    subscription_auto_renew: true,
  })!;
  const refundState = () => ({ ...state(false), config: { features: { refunds: true } } }) as unknown as SessionState;
  const session = () => ({ refreshPlans: vi.fn(async () => null), refreshBalance: vi.fn(), changeEmail: vi.fn() }) as unknown as SessionController;
  // The page's texts keep their no-break spaces; the queries compare them as plain ones.
  const spaced = (text: string) => text.replace(/\s+/g, " ");
  const quote = (amount: number) => ({ available: true, reason: null, amount_rub: amount, payment_amount_rub: 990, periods: [], credits_written_off: 0 });

  it("shows the new quote instead of refunding when the amount changed since it was read", async () => {
    fake.serveBackend([
      { method: "GET", path: "/billing/refund", body: quote(500) },
      {
        method: "POST",
        path: "/billing/refund",
        answer: () => Promise.reject({ code: "conflict", message: "Сумма изменилась", status: 409, details: { reason: "quote_changed", quote: quote(420) } }),
      },
      { method: "GET", path: "/usage?days=30&tasks=1", body: { tasks: [] } },
    ]);
    renderInPage(<BillingPage state={refundState()} session={session()} credits={credits({ plan: subscribed })} chats={[]} />);
    const texts = ru.account.refund;
    fireEvent.click(await screen.findByRole("button", { name: texts.calculate }));
    await screen.findByText(spaced(texts.quote(formatRoubles(500, "ru"))));
    fireEvent.click(screen.getByRole("button", { name: new RegExp(texts.refund) }));
    await screen.findByText(texts.quoteChanged);
    expect(screen.getByText(spaced(texts.quote(formatRoubles(420, "ru"))))).toBeInTheDocument();
    expect(
      fake
        .argsOf("api_request")
        .filter((args) => args?.method === "POST")
        .map((args) => args?.body),
    ).toEqual([{ expected_amount_rub: 500 }]);
  });

  it("words the waited overlay once a payment has waited 10 minutes", () => {
    const waited = credits(
      {},
      { payment: { paymentId: "p", url: "https://pay.example/x", planId: "pro", planTitle: "Про", startedAt: Date.now() - 11 * 60_000, source: "billing" } },
    );
    open({ view: waited, section: "general" });
    expect(screen.getByText(ru.account.billing.overlayWaitedTitle)).toBeInTheDocument();
    expect(screen.getByText(ru.account.billing.overlayWaited)).toBeInTheDocument();
  });
});

describe("application version record", () => {
  it("keeps the version a task runs with, and the one before it once it changes", () => {
    const now = new Date("2026-12-17T10:00:00Z");
    expect(noteAppVersion("1.6.7", now)).toEqual({ current: "1.6.7" });
    expect(noteAppVersion("1.6.7", now)).toEqual({ current: "1.6.7" });
    expect(noteAppVersion("1.7.0", now)).toEqual({ current: "1.7.0", previous: "1.6.7", updatedAt: "2026-12-17T10:00:00.000Z" });
    expect(noteAppVersion("1.7.0", new Date())).toEqual({ current: "1.7.0", previous: "1.6.7", updatedAt: "2026-12-17T10:00:00.000Z" });
  });
});
