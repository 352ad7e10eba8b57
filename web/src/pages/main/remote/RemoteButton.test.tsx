// The title bar's phone button and its phone-app hint: shown at most three times, never after it was
// dismissed or once the user has an app link.
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeIpc, installFakeIpc } from "../../../lib/fake-ipc";
import { ru } from "../../../lib/i18n/ru";
import { renderInPage } from "../../common/render";
import { PhoneLink, readRemoteState, type RemoteState } from "./link";
import { appHintDue, readAppHint, RemoteButton } from "./RemoteButton";
import { inertLinkDeps } from "./testing";

const texts = ru.account.remoteButton;
const offered = (links: object[] = []): RemoteState => readRemoteState({ enabled: true, device: { enabled: true }, links, channels: ["app", "telegram"] });
const appLink = { linkId: "a", channel: "app", status: "active" };

let remove: () => void;
beforeEach(() => {
  localStorage.clear();
  remove = installFakeIpc(new FakeIpc("main").reply("trace_note", null));
});
afterEach(() => {
  cleanup();
  remove();
});

function button(state: RemoteState) {
  const link = new PhoneLink(inertLinkDeps());
  link.apply(state);
  renderInPage(<RemoteButton link={link} busy={false} onOpen={() => undefined} />);
  return link;
}

describe("the phone-app hint", () => {
  it.each<[string, { shown: number; done: boolean }, RemoteState | null, boolean]>([
    ["due for a user without an app link", { shown: 0, done: false }, offered(), true],
    ["due for the third time", { shown: 2, done: false }, offered([{ linkId: "t", channel: "telegram", status: "active" }]), true],
    ["not a fourth time", { shown: 3, done: false }, offered(), false],
    ["not after it was dismissed", { shown: 1, done: true }, offered(), false],
    ["not with an app link", { shown: 0, done: false }, offered([appLink]), false],
    ["not when the backend offers no app", { shown: 0, done: false }, readRemoteState({ enabled: true, channels: ["telegram"] }), false],
    ["not before the state is known", { shown: 0, done: false }, null, false],
  ])("is %s", (_name, record, state, due) => {
    expect(appHintDue(record, state)).toBe(due);
  });

  it("counts a show, is dismissed for good, and ends once an app link exists", async () => {
    const link = button(offered());
    expect(await screen.findByText(texts.hintTitle)).toBeTruthy();
    expect(readAppHint()).toEqual({ shown: 1, done: false });
    fireEvent.click(screen.getByText(texts.hideHint));
    expect(readAppHint()).toEqual({ shown: 1, done: true });
    cleanup();
    localStorage.clear();
    const again = button(offered());
    await screen.findByText(texts.hintTitle);
    act(() => again.apply(offered([appLink])));
    expect(readAppHint().done).toBe(true);
    expect(screen.getByRole("button", { name: texts.connected })).toBeTruthy();
    expect(link.current()?.links).toEqual([]);
  });
});
