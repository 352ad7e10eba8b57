// Every icon name a category can carry has a picture, so no category is drawn with the fallback by mistake.
import { expect, it } from "vitest";
import { CATALOGUE_ICON_NAMES } from "../../../lib/finance/icon-catalogue";
import { CATEGORY_ICONS } from "./icons";

it("has a picture for every icon of the catalogue", () => {
  expect(CATALOGUE_ICON_NAMES.filter((name) => CATEGORY_ICONS[name] === undefined)).toEqual([]);
});
