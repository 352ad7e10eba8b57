// The icon catalogue's search and the icons suggested for a category name.
import { describe, expect, it } from "vitest";
import { CATALOGUE_ICON_NAMES, DEFAULT_ICONS, ICON_GROUPS, iconStem, searchIcons, suggestIcons } from "./icon-catalogue";
import { BUILTIN_CATEGORIES } from "./model";

describe("icon catalogue", () => {
  it("has 14 groups, no name twice, and every built-in category's and default icon inside", () => {
    expect(ICON_GROUPS.map((group) => group.id)).toEqual([
      "food",
      "cafe",
      "transport",
      "home",
      "health",
      "sport",
      "fun",
      "shop",
      "family",
      "work",
      "money",
      "travel",
      "comms",
      "other",
    ]);
    expect(new Set(CATALOGUE_ICON_NAMES).size).toBe(CATALOGUE_ICON_NAMES.length);
    for (const name of [...BUILTIN_CATEGORIES.map((category) => category.icon), ...DEFAULT_ICONS.expense, ...DEFAULT_ICONS.income])
      expect(CATALOGUE_ICON_NAMES).toContain(name);
  });

  it("stems words as the search reads them", () => {
    const cases = [
      ["кофе", "коф"],
      ["машина", "машин"],
      ["продукты", "продук"],
      ["чай", "чай"],
      ["день", "ден"],
      ["бар", "бар"],
    ];
    expect(cases.map(([word]) => [word, iconStem(word)])).toEqual(cases);
  });

  it("ranks the icons a query finds", () => {
    const cases: [string, string | null][] = [
      // query, the first icon found (null: nothing)
      ["кофе", "coffee"],
      ["КОФЕ ", "coffee"],
      ["такси", "car-taxi-front"],
      ["машина", "car-front"],
      // Another word form finds the word through its stem.
      ["аптеки", "pill"],
      ["продукты", "shopping-cart"],
      ["учёба", "graduation-cap"],
      ["учеба", "graduation-cap"],
      ["wildberries", "package"],
      // Several words: every long one must score, short ones are left out.
      ["бар и пиво", "beer"],
      ["xqz", null],
      ["", null],
      ["кофе xqz", null],
    ];
    expect(cases.map(([query]) => [query, searchIcons(query)[0]?.name ?? null])).toEqual(cases);
  });

  it("finds every icon of a group by the group's word, and icons that score on each word only", () => {
    const food = ICON_GROUPS.find((group) => group.id === "food")!.icons.map((item) => item.name);
    expect(new Set(searchIcons("еда").map((item) => item.name))).toEqual(new Set(food));
    expect(searchIcons("бар пиво").map((item) => item.name)).toEqual(["beer"]);
  });

  it("suggests up to 9 icons for a name: its hits, the best hit's neighbours, then the direction's defaults", () => {
    const coffee = suggestIcons("Кофейни", "expense");
    expect(coffee[0]).toBe("coffee");
    expect(coffee.length).toBe(9);
    expect(new Set(coffee).size).toBe(9);
    expect(suggestIcons("Зарплата", "income")[0]).toBe("wallet");
    expect(suggestIcons("Qwz", "income")).toEqual(DEFAULT_ICONS.income);
    expect(suggestIcons("", "expense")).toEqual(DEFAULT_ICONS.expense);
    // Neighbours come from the best hit's keywords: a taxi category is offered other transport icons too.
    expect(suggestIcons("Такси", "expense").slice(0, 3)).toContain("car-taxi-front");
  });
});
