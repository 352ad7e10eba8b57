// Money as integer kopecks: the model's money text, currencies, amount input and text normalisation.

export const DEFAULT_CURRENCY = "RUB";
export const CURRENCIES = ["RUB", "BYN", "KZT", "UZS", "KGS", "AMD", "GEL", "AZN", "TRY", "AED", "USD", "EUR", "CNY", "GBP", "THB"] as const;
/** Currencies shown by their narrow symbol; the others by their code (BYN by its own sign). */
const NARROW = new Set(["RUB", "USD", "EUR", "GBP", "CNY", "KZT", "TRY"]);

export const isCurrency = (value: unknown): value is string => typeof value === "string" && /^[A-Z]{3}$/.test(value);

export const isKopecks = (value: unknown): value is number => typeof value === "number" && Number.isSafeInteger(value);

function groups(units: string): string {
  return units.replace(/\B(?=(\d{3})+(?!\d))/g, " ");
}

/** «123,45 ₽», «−1 500 USD»: the text the model and the exports read. */
export function formatMoney(kopecks: number, currency: string = DEFAULT_CURRENCY): string {
  const sign = kopecks < 0 ? "−" : "";
  const absolute = Math.abs(Math.round(kopecks));
  const units = groups(String(Math.floor(absolute / 100)));
  const cents = absolute % 100;
  const number = cents === 0 ? units : `${units},${String(cents).padStart(2, "0")}`;
  return `${sign}${number} ${currency === "RUB" ? "₽" : currency}`;
}

const formats = new Map<string, Intl.NumberFormat>();

function moneyFormat(tag: string, currency: string, whole: boolean, sign: boolean): Intl.NumberFormat {
  const key = `${tag}|${currency}|${whole}|${sign}`;
  let format = formats.get(key);
  if (format === undefined) {
    format = new Intl.NumberFormat(tag, {
      style: "currency",
      currency,
      currencyDisplay: NARROW.has(currency) ? "narrowSymbol" : "code",
      minimumFractionDigits: whole ? 0 : 2,
      maximumFractionDigits: whole ? 0 : 2,
      signDisplay: sign ? "exceptZero" : "auto",
    });
    formats.set(key, format);
  }
  return format;
}

/** The money as the screens show it: the locale's number format and the currency's display form. */
export function displayMoney(kopecks: number, currency: string, locale: "ru" | "en" = "ru", options: { sign?: boolean; whole?: boolean } = {}): string {
  const whole = options.whole === true || Math.round(kopecks) % 100 === 0;
  const value = (options.whole ? Math.round(kopecks / 100) * 100 : kopecks) / 100;
  const tag = locale === "en" ? "en-US" : "ru-RU";
  let text: string;
  try {
    text = moneyFormat(tag, currency, whole, options.sign === true).format(value);
  } catch {
    text = formatMoney(kopecks, currency);
  }
  if (currency === "BYN") text = text.replace(/BYN\s?/, "\u20c5").replace(/\s?BYN/, "\u00a0\u20c5");
  return text.replace("-", "−");
}

/** Lower case, "ё" as "е", every run of white space (no-break spaces included) one space, trimmed. */
export function normalizeText(text: unknown): string {
  return typeof text === "string"
    ? text
        .toLowerCase()
        .replace(/ё/g, "е")
        .replace(/[\s\u00a0\u202f]+/g, " ")
        .trim()
    : "";
}

/**
 * An amount typed into a form as kopecks: spaces, no-break spaces and "₽" ignored, "," is the point, at most
 * two decimals; `signed` inputs may begin with "-", "−" or "–". Null when it is not such an amount.
 */
export function parseAmountInput(text: string, signed = false): number | null {
  let value = text.replace(/[\s\u00a0\u202f₽]/g, "").replace(",", ".");
  let negative = false;
  if (signed && /^[-−–]/.test(value)) {
    negative = true;
    value = value.slice(1);
  }
  if (!/^\d+(\.\d{1,2})?$/.test(value)) return null;
  const [units, cents = ""] = value.split(".");
  const kopecks = Number(units) * 100 + Number(cents.padEnd(2, "0"));
  if (!Number.isSafeInteger(kopecks)) return null;
  return negative ? -kopecks : kopecks;
}

/** An amount as the form shows it while editing: groups of three and the locale's decimal mark only with kopecks. */
export function amountInputText(kopecks: number, locale: "ru" | "en" = "ru"): string {
  const sign = kopecks < 0 ? "-" : "";
  const absolute = Math.abs(kopecks);
  const units = groups(String(Math.floor(absolute / 100)));
  const cents = absolute % 100;
  return cents === 0 ? `${sign}${units}` : `${sign}${units}${locale === "en" ? "." : ","}${String(cents).padStart(2, "0")}`;
}

/** A tool's amount argument as kopecks: a number × 100, or a decimal text without spaces and "₽". */
export function amountArgument(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? Math.round(value * 100) : null;
  if (typeof value !== "string") return null;
  const text = value
    .replace(/[\s\u00a0\u202f₽]/g, "")
    .replace(",", ".")
    .replace("−", "-");
  if (!/^-?\d+(\.\d+)?$/.test(text)) return null;
  const kopecks = Math.round(Number(text) * 100);
  return Number.isSafeInteger(kopecks) ? kopecks : null;
}
