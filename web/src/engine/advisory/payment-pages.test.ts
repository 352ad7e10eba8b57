// The payment guard over the in-app and worker browsers: a page that led to a bank stops acting calls.
import { describe, expect, it } from "vitest";
import type { ToolCall } from "../types";
import { nextPageUrl, pageSiteOf, paymentRefusal } from "./payment";

const call = (name: string, args: Record<string, unknown> = {}): ToolCall => ({ id: "c", name, args });

describe("the payment guard on every browser", () => {
  it("follows the page the in-app or worker browser showed last, not the user's tabs", () => {
    let page: string | null = null;
    page = nextPageUrl(page, call("browser_open", { url: "https://shop.example/" }), { ok: true, data: { url: "https://shop.example/" } });
    page = nextPageUrl(page, call("browser_click", { text: "Оплатить" }), { ok: true, data: { clicked: {}, page: { url: "https://online.sberbank.ru/pay" } } });
    expect(page).toBe("https://online.sberbank.ru/pay");
    // A failed call and a reply of the user's browser leave it as it was.
    expect(nextPageUrl(page, call("browser_get_page"), { ok: false, error: "x" })).toBe(page);
    expect(nextPageUrl(page, call("browser_get_page"), { ok: true, data: { surface: "user", url: "https://other.example/" } })).toBe(page);
  });

  it("stops the acting calls on a bank's page and lets reading and leaving go", () => {
    const bank = "https://online.sberbank.ru/pay";
    for (const name of ["browser_click", "browser_type", "browser_press_key", "browser_select", "browser_upload"]) {
      expect(paymentRefusal(call(name), null, pageSiteOf(call(name), bank)), name).toMatch(/Страница ушла на online\.sberbank\.ru — банк/);
    }
    for (const name of ["browser_get_page", "browser_extract", "browser_back", "browser_close"]) {
      expect(paymentRefusal(call(name), null, pageSiteOf(call(name), bank)), name).toBeNull();
    }
    expect(paymentRefusal(call("browser_click"), null, pageSiteOf(call("browser_click"), "https://shop.example/"))).toBeNull();
    // A Cyrillic bank host comes back in punycode from the page and is read in both forms.
    expect(paymentRefusal(call("browser_click"), null, pageSiteOf(call("browser_click"), "https://xn--80abap1arsf.xn--p1ai/"))).not.toBeNull();
  });
});
