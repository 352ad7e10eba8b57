// End-to-end: every Word and PDF tool reached through execute_tool of the real core in test mode.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, startApp } from "./lib/nivora.mjs";

let app;
let dir;

before(
  async () => {
    app = await startApp();
    dir = await mkdtemp(join(tmpdir(), "nivora-e2e-docs-"));
  },
  { timeout: 90_000 },
);

after(async () => {
  await app?.stop();
  if (dir) await rm(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

/** One page per text, Helvetica, with a correct cross-reference table. */
function textPdf(texts) {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", null, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"];
  const kids = [];
  for (const text of texts) {
    const content = `BT /F1 12 Tf 72 720 Td (${text}) Tj ET`;
    objects.push(`<< /Length ${content.length} >>\nstream\n${content}\nendstream`);
    const contentNumber = objects.length;
    objects.push(
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents ${contentNumber} 0 R >>`,
    );
    kids.push(`${objects.length} 0 R`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${kids.length} >>`;
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += `${String(offset).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

async function tool(name, args) {
  const reply = await call(app.conn, "execute_tool", { request: { name, args, call_id: `e2e-${name}` } });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply.value;
}

describe("Word and PDF tools through execute_tool", { timeout: 120_000 }, () => {
  it("creates, reads, edits and compares Word documents", async () => {
    const first = join(dir, "first.docx");
    const created = await tool("create_docx", {
      path: first,
      title: "Договор",
      blocks: [
        { type: "paragraph", text: "Покупатель: {{имя}}" },
        { type: "table", rows: [["Товар", "Сумма"], ["Бумага", 1500]] },
      ],
    });
    assert.equal(created.ok, true, JSON.stringify(created));
    assert.deepEqual(created.artifacts, [{ name: "first.docx", path: first, kind: "docx" }]);

    const read = await tool("read_docx", { path: first });
    assert.equal(read.ok, true, JSON.stringify(read));
    assert.equal(read.data.text, "Договор\nПокупатель: {{имя}}\nТовар | Сумма\nБумага | 1500");
    assert.deepEqual(read.data.placeholders, ["{{имя}}"]);

    const second = join(dir, "second.docx");
    const edited = await tool("docx_edit", {
      path: first,
      output: second,
      operations: [{ op: "fill", values: { "{{имя}}": "ООО «Ромашка»" } }],
    });
    assert.equal(edited.ok, true, JSON.stringify(edited));
    assert.equal(edited.data.replacements_made, 1);
    assert.equal(edited.artifacts[0].kind, "docx");

    const compared = await tool("docx_compare", { from: first, to: second });
    assert.equal(compared.ok, true, JSON.stringify(compared));
    assert.deepEqual(compared.data.changes, [
      { index_from: 1, index_to: 1, kind: "changed", new: "Покупатель: ООО «Ромашка»", old: "Покупатель: {{имя}}" },
    ]);
  });

  it("reads PDF text and works on PDF pages", async () => {
    const pdf = join(dir, "letters.pdf");
    await writeFile(pdf, textPdf(["First page", "Second page", "Third page"]), "latin1");
    const read = await tool("read_pdf", { path: pdf, pages: "3,1" });
    assert.equal(read.ok, true, JSON.stringify(read));
    assert.equal(read.data.text, "Third page\n\nFirst page");

    const info = await tool("pdf_pages", { operation: "info", path: pdf });
    assert.equal(info.ok, true, JSON.stringify(info));
    assert.equal(info.data.pages, 3);

    const extracted = await tool("pdf_pages", { operation: "extract", path: pdf, pages: "2" });
    assert.equal(extracted.ok, true, JSON.stringify(extracted));
    const out = join(dir, "letters_выбранные.pdf");
    assert.deepEqual(extracted.data.paths, [out]);
    assert.deepEqual(extracted.artifacts, [{ name: "letters_выбранные.pdf", path: out, kind: "pdf" }]);
    const again = await tool("read_pdf", { path: out });
    assert.equal(again.data.text, "Second page");
  });
});
