import { describe, expect, it } from "vitest";
import { markdownPlain, stripMarks } from "./markdown-plain";

describe("markdownPlain", () => {
  it.each([
    ["**Готово**: отчёт сохранён", "Готово: отчёт сохранён"],
    ["Файл `отчёт.xlsx` в папке __Загрузки__", "Файл отчёт.xlsx в папке Загрузки"],
    ["## Итог\n- первое\n- *второе*\n1. третье", "Итог\nпервое\nвторое\nтретье"],
    ["См. [отчёт](file:///home/u/r.pdf) и ~~старое~~", "См. отчёт и старое"],
    ["> цитата", "цитата"],
    ["| Месяц | Сумма |\n|---|---|\n| май | 10 |", "Месяц · Сумма\n\nмай · 10"],
    // Marks that are part of the words stay.
    ["2 * 3 = 6, file_name_v2.txt, отчёт_май_итог.xlsx", "2 * 3 = 6, file_name_v2.txt, отчёт_май_итог.xlsx"],
    // Texts with no mark are left as they are; a mark anywhere still counts.
    ["Сумма 5-3: итог 42. Готово!", "Сумма 5-3: итог 42. Готово!"],
    ["строка\n  12) пункт", "строка\n  пункт"],
    ["строка\n:---:", "строка\n"],
  ])("%s", (input, plain) => expect(markdownPlain(input)).toBe(plain));
});

it("the short way for a text without marks gives what every rule gives", () => {
  // Texts made of words, digits, spaces, line breaks and every character a rule looks at.
  const pieces = ["слово", "w", "12", " ", "  ", "\t", "\n", "-", "+", "*", "_", "~", "`", "#", ">", "|", ":", ".", ")", "[", "]", "(", "!"];
  let seed = 11;
  const next = (limit: number) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % limit;
  };
  for (let round = 0; round < 3000; round += 1) {
    const text = Array.from({ length: 1 + next(12) }, () => pieces[next(pieces.length)]).join("");
    expect(markdownPlain(text), JSON.stringify(text)).toBe(stripMarks(text));
  }
});
