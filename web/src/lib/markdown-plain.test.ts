import { describe, expect, it } from "vitest";
import { markdownPlain } from "./markdown-plain";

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
  ])("%s", (input, plain) => expect(markdownPlain(input)).toBe(plain));
});
