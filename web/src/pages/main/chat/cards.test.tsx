// The mailbox connect card against the scripted command layer: declining, a failed browser connection, then a pasted code.
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeIpc, installFakeIpc } from "../../../lib/fake-ipc";
import { renderInPage } from "../../common/render";
import { MailboxConnectCard } from "./cards";

let remove: (() => void) | null = null;
afterEach(() => {
  cleanup();
  remove?.();
  remove = null;
});

const request = { call: { id: "m1", name: "email_connect", args: {} }, providers: [] as string[] };

describe("mailbox connect card", () => {
  it("names the providers and declines with the answer the engine expects", () => {
    const answers: unknown[] = [];
    renderInPage(<MailboxConnectCard request={request} onAnswer={(answer) => answers.push(answer)} />);
    expect(screen.getByRole("button", { name: "Яндекс" })).toBeTruthy();
    expect(screen.getByText(/Только по паролю приложения: Почта Mail, Другая почта/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Не подключать" }));
    expect(answers).toEqual([{ connected: false, reason: "Пользователь отказался подключать ящик", code: "declined" }]);
  });

  it("after a failed start offers the code field, and a pasted code connects the account", async () => {
    const fake = new FakeIpc();
    fake.reply("trace_note", null);
    fake.handle("oauth_begin", () => {
      throw new Error("Не удалось открыть браузер");
    });
    fake.handle("oauth_complete", (args) => ((args as { code: string }).code === "abc" ? { account: "ivan@yandex.ru" } : null));
    fake.reply("connections_list", []);
    remove = installFakeIpc(fake);
    const answers: unknown[] = [];
    renderInPage(<MailboxConnectCard request={{ ...request, providers: ["yandex"] }} onAnswer={(answer) => answers.push(answer)} />);
    fireEvent.click(screen.getByRole("button", { name: "Яндекс" }));
    const field = await screen.findByRole("textbox", { name: /Код подтверждения/ });
    expect(screen.getByRole("button", { name: "Попробовать снова" })).toBeTruthy();
    fireEvent.change(field, { target: { value: "abc.state-1" } });
    fireEvent.click(screen.getByRole("button", { name: "Подключить по коду" }));
    await waitFor(() => expect(answers).toEqual([{ connected: true, account: "ivan@yandex.ru" }]));
    expect(screen.getByText("Почта подключена · ivan@yandex.ru")).toBeTruthy();
  });
});
