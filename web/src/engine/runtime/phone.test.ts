// `send_to_phone`: the limits per call and per task, repeated paths, failures and a stop in the middle.
import { describe, expect, it } from "vitest";
import type { SentFile } from "../advisory/attachments";
import { sendToPhone, type PhoneHost } from "./phone";

interface Setup {
  remote?: string;
  earlier?: number;
  failing?: string[];
  stopAfter?: number;
}

function host(setup: Setup = {}) {
  const sent: SentFile[] = Array.from({ length: setup.earlier ?? 0 }, (_, index) => ({
    fileId: `old${index}`,
    name: `old${index}.pdf`,
    size: 1,
    path: `/w/old${index}.pdf`,
  }));
  const uploads: string[] = [];
  const phone: PhoneHost = {
    remote: { channel: setup.remote ?? "app" },
    sentFiles: () => sent,
    addSentFiles: (files) => sent.push(...files),
    stopped: () => setup.stopAfter !== undefined && uploads.length >= setup.stopAfter,
    upload: async (path) => {
      uploads.push(path);
      if (setup.failing?.includes(path)) throw new Error("нет связи с хранилищем");
      return { fileId: `id-${uploads.length}`, name: path.split("/").pop()!, size: 10 };
    },
  };
  return { phone, sent, uploads };
}

const call = (args: Record<string, unknown>) => ({ id: "p", name: "send_to_phone", args });
const paths = (n: number, from = 0) => Array.from({ length: n }, (_, index) => `/w/f${index + from}.pdf`);

describe("send_to_phone", () => {
  it.each([
    {
      name: "a task from a messenger",
      setup: { remote: "telegram" },
      args: { paths: ["/w/a.pdf"] },
      error: "Отправить файл на телефон можно только в задаче из приложения НИВОРА на телефоне.",
    },
    { name: "no usable path", setup: {}, args: { paths: ["  ", ""] }, error: "Нужен хотя бы один путь к файлу в paths." },
    {
      name: "eleven paths",
      setup: {},
      args: { paths: paths(11) },
      error: "За один раз — не больше 10 файлов. Остальные упакуй в ZIP через create_archive и отправь архивом.",
    },
    { name: "every upload failing", setup: { failing: ["/w/a.pdf"] }, args: { paths: ["/w/a.pdf"] }, error: "Не отправила «a.pdf»: нет связи с хранилищем" },
  ])("refuses $name and uploads nothing", async ({ setup, args, error }) => {
    const { phone, sent } = host(setup);
    expect(await sendToPhone(call(args), phone)).toEqual({ ok: false, error });
    expect(sent).toEqual([]);
  });

  it("sends each path once, keeps the files with the task and cuts the caption", async () => {
    const { phone, sent, uploads } = host({ failing: ["/w/b.pdf"] });
    const result = await sendToPhone(call({ paths: ["/w/a.pdf", " /w/A.pdf", "/w/b.pdf"], caption: `  ${"к".repeat(320)}` }), phone);
    expect(uploads).toEqual(["/w/a.pdf", "/w/b.pdf"]);
    expect(result).toEqual({
      ok: true,
      data: {
        message: "Отправила на телефон: a.pdf\nНе отправила «b.pdf»: нет связи с хранилищем",
        sent: ["a.pdf"],
        failed: ["Не отправила «b.pdf»: нет связи с хранилищем"],
        caption: "к".repeat(300),
        note: "Файлы придут человеку в приложение вместе с итогом задачи.",
      },
    });
    expect(sent).toEqual([{ fileId: "id-1", name: "a.pdf", size: 10, path: "/w/a.pdf" }]);
    // Sent again later: counted as sent, not uploaded twice.
    const again = await sendToPhone(call({ paths: ["/w/a.pdf"] }), phone);
    expect(again.ok).toBe(true);
    expect(uploads).toHaveLength(2);
  });

  it("refuses the twenty-first file of a task with the twenty-file sentence", async () => {
    const { phone, sent } = host({ earlier: 19 });
    const result = await sendToPhone(call({ paths: ["/w/x.pdf", "/w/y.pdf"] }), phone);
    expect(result.ok).toBe(true);
    expect((result.data as { failed: string[] }).failed).toEqual([
      "Не отправила «y.pdf»: в одну задачу помещается не больше 20 файлов — упакуй остальные в ZIP",
    ]);
    expect(sent).toHaveLength(20);
  });

  it("sends nothing more once the task is stopped", async () => {
    const { phone, uploads } = host({ stopAfter: 1 });
    const result = await sendToPhone(call({ paths: ["/w/a.pdf", "/w/b.pdf"] }), phone);
    expect(uploads).toEqual(["/w/a.pdf"]);
    expect((result.data as { failed: string[] }).failed).toEqual(["Не отправила «b.pdf»: задача остановлена"]);
  });
});
