// The phone-link page against a scripted backend: an app pairing ends when a new app link is active,
// an expired code offers a new one, a messenger's pending link is confirmed, and disconnecting asks first.
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc, installFakeIpc } from "../../../lib/fake-ipc";
import { ru } from "../../../lib/i18n/ru";
import { renderInPage } from "../../common/render";
import { PhoneLink } from "./link";
import { RemotePage } from "./RemotePage";
import { keepAwakeWording, validFor, whenText } from "./remote-texts";
import { inertLinkDeps } from "./testing";

const texts = ru.account.remote;
let fake: FakeIpc;
let remove: () => void;
let state: Record<string, unknown>;
let pairing: Record<string, unknown>;
const calls: { method: string; path: string; body?: unknown }[] = [];

const link = (id: string, channel: string, status = "active", name = "Pixel") => ({
  linkId: id,
  channel,
  status,
  displayName: name,
  username: null,
  activatedAt: null,
  lastUsedAt: null,
});

function open() {
  const phone = new PhoneLink(
    inertLinkDeps({
      api: async (method, path, body) => {
        calls.push({ method, path, body });
        if (path === "/remote/v1/state") return state;
        if (path === "/remote/v1/pairings") return pairing;
        return {};
      },
    }),
  );
  const track = vi.fn();
  renderInPage(<RemotePage link={phone} track={track} onClose={() => undefined} />);
  return { phone, track };
}

beforeEach(() => {
  calls.length = 0;
  state = { enabled: true, device: { enabled: true, name: "Ноутбук" }, links: [link("l1", "telegram", "active", "Иван")], channels: ["app", "telegram"] };
  pairing = { link: "https://nivora.example/app#pc=ABCDEF", code: "123456", expiresAt: "2099-01-01T00:00:00Z" };
  fake = new FakeIpc("main").reply("trace_note", null).reply("remote_qr_svg", '<svg xmlns="http://www.w3.org/2000/svg"/>').reply("remote_device_name", "host");
  remove = installFakeIpc(fake);
});

afterEach(() => {
  cleanup();
  remove();
  vi.useRealTimers();
});

describe("the phone-link page", () => {
  it("pairs the phone app with a QR code and ends the pairing when a new app link is active", async () => {
    const { phone, track } = open();
    fireEvent.click(await screen.findByRole("button", { name: texts.connect }));
    const qr = await screen.findByAltText(texts.appQrLabel);
    expect(qr.getAttribute("src")).toMatch(/^data:image\/svg\+xml/);
    expect(calls.find((call) => call.path === "/remote/v1/pairings")?.body).toEqual({ channel: "app", deviceName: "Ноутбук" });
    expect(fake.argsOf("remote_qr_svg")).toEqual([{ text: "https://nivora.example/app#pc=ABCDEF" }]);
    expect(track).toHaveBeenCalledWith("remote_link_started", { channel: "app" });

    // A messenger link becoming active does not end an app pairing; a new app link does.
    act(() => phone.apply({ ...phone.current()!, links: [link("l1", "telegram"), link("l2", "telegram")] }));
    expect(screen.queryByText(texts.appDone)).toBeNull();
    act(() => phone.apply({ ...phone.current()!, links: [link("l1", "telegram"), link("l3", "app", "active", "Pixel 9")] }));
    expect(await screen.findByText(texts.appDone)).toBeTruthy();
    expect(track).toHaveBeenCalledWith("remote_link_confirmed", { channel: "app" });
  });

  it("says so when the core refuses to draw the pairing's link, and a retry starts a new pairing", async () => {
    fake.fail("remote_qr_svg", "ссылка не в ожидаемом виде");
    open();
    fireEvent.click(await screen.findByRole("button", { name: texts.connect }));
    expect(await screen.findByText(`${texts.errorQr} ссылка не в ожидаемом виде`)).toBeTruthy();
    expect(screen.queryByText(texts.appInstructions)).toBeNull();
    fake.reply("remote_qr_svg", '<svg xmlns="http://www.w3.org/2000/svg"/>');
    fireEvent.click(screen.getByRole("button", { name: texts.retry }));
    expect(await screen.findByAltText(texts.appQrLabel)).toBeTruthy();
    expect(calls.filter((call) => call.path === "/remote/v1/pairings")).toHaveLength(2);
  });

  it("offers a new code once the pairing's code has expired", async () => {
    pairing = { ...pairing, expiresAt: new Date(Date.now() - 1000).toISOString() };
    open();
    fireEvent.click(await screen.findByRole("button", { name: texts.connect }));
    fireEvent.click(await screen.findByRole("button", { name: texts.newCode }));
    await waitFor(() => expect(calls.filter((call) => call.path === "/remote/v1/pairings")).toHaveLength(2));
  });

  it("asks to connect a messenger's pending link and confirms it", async () => {
    pairing = { code: "777", expiresAt: "2099-01-01T00:00:00Z" };
    const { phone } = open();
    fireEvent.click(await screen.findByRole("button", { name: "Telegram" }));
    expect(await screen.findByText("777")).toBeTruthy();
    act(() => phone.apply({ ...phone.current()!, links: [link("l1", "telegram"), link("p9", "telegram", "pending", "Мария")] }));
    fireEvent.click(await screen.findByRole("button", { name: texts.connect }));
    await waitFor(() => expect(calls.some((call) => call.method === "POST" && call.path === "/remote/v1/links/p9/confirm")).toBe(true));
  });

  it("disconnects a link only after the confirmation", async () => {
    const { track } = open();
    fireEvent.click(await screen.findByRole("button", { name: texts.disconnect }));
    expect(calls.some((call) => call.path.endsWith("/revoke"))).toBe(false);
    const dialog = await screen.findByRole("dialog", { name: texts.disconnectFor("Иван") });
    fireEvent.click(within(dialog).getByRole("button", { name: texts.disconnect }));
    await waitFor(() => expect(calls.find((call) => call.path === "/remote/v1/links/l1/revoke")?.body).toEqual({ by: "user" }));
    expect(track).toHaveBeenCalledWith("remote_link_revoked", { channel: "telegram", by: "user" });
  });

  it("renames the computer within 40 characters", async () => {
    open();
    fireEvent.click(await screen.findByRole("button", { name: texts.rename }));
    const field = screen.getByLabelText(texts.renameLabel);
    fireEvent.change(field, { target: { value: "Очень длинное имя компьютера, больше сорока знаков" } });
    fireEvent.submit(field.closest("form")!);
    await waitFor(() => expect(calls.find((call) => call.method === "PUT")?.body).toEqual({ name: "Очень длинное имя компьютера, больше сор" }));
  });

  it("shows that the phone link is unavailable when the backend has it off", async () => {
    state = { enabled: false };
    open();
    expect(await screen.findByText(texts.unavailable)).toBeTruthy();
  });
});

describe("the keep-awake wording", () => {
  it.each([
    [false, true, { wanted: true, holding: true, power: "ac" }, texts.keepAwakeOff],
    [true, false, null, texts.keepAwakeInactive],
    [true, true, { wanted: true, holding: true, power: "ac" }, texts.keepAwakeHolding],
    [true, true, { wanted: true, holding: false, power: "battery" }, texts.keepAwakeBattery],
    [true, true, { wanted: true, holding: false, power: "unknown" }, texts.keepAwakeUnknown],
    [true, true, { wanted: true, holding: false, power: "ac" }, texts.keepAwakePlugged],
  ])("wish %s, active %s, %j", (wish, active, status, expected) => {
    expect(keepAwakeWording(texts, wish, active, status)).toBe(expected);
  });
});

describe("the pairing code's time", () => {
  it.each([
    [599, "9:59"],
    [5, "0:05"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
  ])("%i s reads %s", (seconds, text) => {
    expect(validFor(seconds)).toBe(text);
  });
});

describe("when a link was last used", () => {
  const now = new Date(2026, 11, 17, 15, 30).getTime();
  it.each([
    [new Date(now - 30_000), "только что"],
    [new Date(2026, 11, 17, 9, 5), "сегодня в 09:05"],
    [new Date(2026, 11, 1, 10, 0), "1 дек в 10:00"],
  ])("%s reads %s", (at, text) => {
    expect(whenText(texts, "ru", at.toISOString(), now)).toBe(text);
  });
});
