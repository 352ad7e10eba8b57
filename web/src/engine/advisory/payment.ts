// The payment guard and the user's browser in a task: the site a call acts on, the route of the user's tabs, and the tab the user was looking at.
import { hostToUnicode } from "../../lib/punycode";
import { toolFacts } from "../registry/definitions";
import type { DesktopContext, ToolCall, ToolResult } from "../types";

const BASE =
  "Отклонено политикой: платежи, переводы и вход в банк-клиенты агент не выполняет. Скажи пользователю об этом одной фразой и предложи то, что можешь: проверить реквизиты (validate_ids), подготовить платёжное поручение или текст письма.";
const FRAGMENTS = [
  "sberbank",
  "sbi.",
  "tinkoff",
  "tbank",
  "alfabank",
  "vtb.",
  "raiffeisen",
  "gazprombank",
  "psbank",
  "sovcombank",
  "rosbank",
  "uralsib",
  "pochtabank",
  "mtsbank",
  "modulbank",
  "openbank",
  "akbars",
  "yoomoney",
  "qiwi.",
  "paypal",
  "webmoney",
  "bank",
  "банк",
  // Sber, Tochka, Otkritie and Rosselkhozbank.
  "sber.ru",
  "online.sber",
  "sberbusiness",
  "tochka.com",
  "tochka-bank",
  "open.ru",
  "otkritie",
  "rshb.ru",
];
const BANK_APP =
  /сбер|sber|тинькоф|tinkoff|т-банк|tbank|альфа|alfa|втб|vtb|райффайзен|raiffeisen|газпромбанк|gazprombank|почта.?банк|pochtabank|совкомбанк|sovcombank|росбанк|rosbank|уралсиб|uralsib|открытие|openbank|псб|psbank|мтс.?банк|mtsbank|модуль|modulbank|точка|tochka|юmoney|yoomoney|qiwi|киви|webmoney|клиент.?банк|банк.?клиент|интернет.?банк|мобильн\S*\s+банк|банк/i;

/** The host of an address (with "https://" before a text without a scheme), lower-cased; null when it does not parse. */
export function hostOf(address: string): string | null {
  const text = address.trim();
  if (text === "") return null;
  try {
    const url = new URL(text.includes("://") ? text : `https://${text}`);
    return url.hostname === "" ? null : url.hostname.toLowerCase();
  } catch {
    return null;
  }
}

/**
 * Whether a host names a bank or payment service. The URL parser turns a Cyrillic host into its
 * punycode form ("сбербанк.рф" becomes "xn--80abap1arsf.xn--p1ai"), so both the ASCII and the Unicode
 * form are compared, lower-cased.
 */
const isBankHost = (host: string) => {
  const forms = [host.toLowerCase(), hostToUnicode(host).toLowerCase()];
  return FRAGMENTS.some((fragment) => forms.some((form) => form.includes(fragment)));
};

/** The host as a person writes it: Unicode labels where the parser gave punycode. */
const shownHost = (host: string) => hostToUnicode(host);

/**
 * The refusal of a call that would open or act on a bank or payment service, or null.
 * An address of a navigation call that cannot be read is refused too: what cannot be checked is not opened.
 */
export function paymentRefusal(call: ToolCall, userBrowserSite: string | null, pageSite: string | null = null): string | null {
  if (toolFacts(call.name)?.web === "navigates" && call.args.url !== undefined) {
    const address = typeof call.args.url === "string" ? call.args.url : "";
    const host = hostOf(address);
    if (host === null) return `${BASE} Адрес «${address}» не удалось разобрать, поэтому он не открывается.`;
    if (isBankHost(host)) return `${BASE} Адрес ${shownHost(host)} — банк или платёжный сервис.`;
  }
  if (call.name === "open_application" && typeof call.args.application === "string" && BANK_APP.test(call.args.application)) {
    return `${BASE} Приложение «${call.args.application}» — банк-клиент.`;
  }
  if (userBrowserSite !== null && isBankHost(userBrowserSite)) return `${BASE} Вкладка ушла на ${shownHost(userBrowserSite)} — банк или платёжный сервис.`;
  if (pageSite !== null && isBankHost(pageSite)) return `${BASE} Страница ушла на ${shownHost(pageSite)} — банк или платёжный сервис.`;
  return null;
}

/**
 * The site of the in-app or worker browser's page an acting call works on, or null: the page the last
 * browser reply came from (a link or a form may have led there from a page that was allowed). The
 * acting tools (clicking, typing, keys, choosing, files, dragging) say so in their facts (`web: "acts"`).
 */
export function pageSiteOf(call: ToolCall, pageUrl: string | null): string | null {
  return toolFacts(call.name)?.web === "acts" ? siteOf(pageUrl) : null;
}

/** The page a browser reply of the in-app or worker browser shows, or the one kept. */
export function nextPageUrl(pageUrl: string | null, call: ToolCall, result: ToolResult): string | null {
  if (!call.name.startsWith("browser_") || !result.ok) return pageUrl;
  const data = (result.data ?? {}) as { url?: unknown; page?: { url?: unknown }; surface?: unknown };
  if (data.surface === "user") return pageUrl;
  if (typeof data.url === "string") return data.url;
  if (typeof data.page?.url === "string") return data.page.url;
  return pageUrl;
}

const PAYMENT_HOLD =
  "Отклонено: человек сейчас оплачивает тариф на странице оплаты. Пока оплата идёт, браузер и экран недоступны, чтобы платёжные данные не попали в задачу. Продолжай без браузера и экрана или скажи пользователю, что продолжишь после оплаты.";
const HELD_GROUPS = new Set(["browser", "computer"]);

/**
 * While the user pays, no tool may look at or drive a browser or the screen: the payment page is open
 * in the user's own browser, where a screenshot or a click would reach the card form.
 */
export function paymentHoldRefusal(call: ToolCall, group: string | null, paying: boolean): string | null {
  if (!paying) return null;
  return call.name.startsWith("browser_") || (group !== null && HELD_GROUPS.has(group)) ? PAYMENT_HOLD : null;
}

// ---- The user's browser --------------------------------------------------------------------------------

export interface Route {
  active: boolean;
  url: string | null;
}

export const inactiveRoute = (): Route => ({ active: false, url: null });

/** A site: the host of an http or https address without a leading "www.", or null. */
export function siteOf(address: unknown): string | null {
  if (typeof address !== "string" || address.trim() === "") return null;
  try {
    const url = new URL(address.includes("://") ? address : `https://${address}`);
    if (url.protocol !== "http:" && url.protocol !== "https:") return null;
    return url.hostname.toLowerCase().replace(/^www\./, "") || null;
  } catch {
    return null;
  }
}

/** The site a browser call acts on in the user's browser, or null. */
export function userBrowserSite(call: ToolCall, route: Route): string | null {
  if (!call.name.startsWith("browser_")) return null;
  if (call.name === "browser_open") return call.args.where === "user" ? siteOf(call.args.url) : null;
  if (!route.active || ["browser_list_tabs", "browser_close", "browser_close_tab", "browser_show"].includes(call.name)) return null;
  if (call.name === "browser_new_tab") return siteOf(call.args.url) ?? siteOf(route.url);
  return siteOf(route.url);
}

/** The route after a browser call. */
export function nextRoute(route: Route, call: ToolCall, result: ToolResult): Route {
  if (!call.name.startsWith("browser_")) return route;
  const data = (result.data ?? {}) as { url?: unknown; page?: { url?: unknown }; surface?: unknown };
  const address = typeof data.url === "string" ? data.url : typeof data.page?.url === "string" ? data.page.url : null;
  if (call.name === "browser_open") {
    return call.args.where === "user" && result.ok && data.surface === "user" ? { active: true, url: address } : inactiveRoute();
  }
  if (!route.active) return route;
  if (call.name === "browser_close" && result.ok) return inactiveRoute();
  if (data.surface === "user" && address !== null) return { active: true, url: address };
  return route;
}

export interface BrowserTab {
  url: string;
  title: string;
  active: boolean;
  agent: boolean;
}

const PROCESSES: Record<string, string[]> = { yandex: ["browser"], chrome: ["chrome"], edge: ["msedge"], opera: ["opera", "launcher"] };
const BROWSER_SUFFIX = /\s[-–—]\s(?:Яндекс Браузер|Yandex Browser|Google Chrome|Microsoft\u200b? ?Edge|Opera)\s*$/i;

/** The user's tab that the window in front showed when the request was sent, or null. */
export function findContextTab(context: DesktopContext | undefined, browserId: string, tabs: readonly BrowserTab[]): { title: string; url: string } | null {
  const foreground = context?.foreground;
  if (!foreground || context?.omittedByUser || foreground.stillOpen === false) return null;
  const process = (foreground.appName ?? "").toLowerCase().replace(/\.exe$/, "");
  if (!(PROCESSES[browserId] ?? []).includes(process)) return null;
  const title = (foreground.windowTitle ?? "")
    .replace(BROWSER_SUFFIX, "")
    .replace(/^\d+:\s*/, "")
    .trim();
  const candidates = tabs.filter(
    (tab) => tab.active && !tab.agent && tab.title.trim() !== "" && title.startsWith(tab.title.trim()) && /^https?:\/\//i.test(tab.url),
  );
  const best = candidates.sort((a, b) => b.title.trim().length - a.title.trim().length)[0];
  return best === undefined ? null : { title: best.title, url: best.url };
}

const BROWSER_NAMES: Record<string, string> = {
  yandex: "Яндекс Браузер",
  chrome: "Google Chrome",
  edge: "Microsoft Edge",
  opera: "Opera",
  chromium: "Chromium",
};

export const browserDisplayName = (browserId: string | null | undefined): string => (browserId ? BROWSER_NAMES[browserId] : undefined) ?? "браузер человека";
