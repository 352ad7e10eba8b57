// Exchange rates: the converter, converted totals and the rate set cached in local storage.
import { apiRequest, type BackendPath } from "../backend/client";
import { readStoredJson, writeStoredJson } from "../storage";
import { isDate } from "./dates";
import type { Converter } from "./ledger";

export const RATES_KEY = "nivora-finance-rates-v1";
const FRESH_MS = 180 * 60_000;
const RETRY_MS = 5 * 60_000;

export interface RateSet {
  date: string;
  base: string;
  rates: Record<string, number>;
}

/** A rate set as the backend sent it, or null when it lacks a date or a base; bad entries are dropped. */
export function readRateSet(value: unknown): RateSet | null {
  if (typeof value !== "object" || value === null) return null;
  const { date, base, rates } = value as { date?: unknown; base?: unknown; rates?: unknown };
  if (!isDate(date) || typeof base !== "string" || !/^[A-Z]{3}$/.test(base)) return null;
  const clean: Record<string, number> = {};
  if (typeof rates === "object" && rates !== null) {
    for (const [code, rate] of Object.entries(rates as Record<string, unknown>)) {
      if (/^[A-Z]{3}$/.test(code) && typeof rate === "number" && Number.isFinite(rate) && rate > 0) clean[code] = rate;
    }
  }
  return { date, base, rates: clean };
}

/** amount × rate(currency) ÷ rate(main), rounded; the base's rate is 1; the main currency passes unchanged. */
export function makeConverter(rates: RateSet | null, main: string): Converter {
  const rate = (code: string) => (rates === null ? undefined : code === rates.base ? 1 : rates.rates[code]);
  return (amount, currency) => {
    if (currency === main) return amount;
    const from = rate(currency);
    const to = rate(main);
    if (from === undefined || to === undefined) return null;
    return Math.round((amount * from) / to);
  };
}

export function convertTotal(items: readonly { amount: number; currency: string }[], main: string, convert: Converter) {
  let total = 0;
  let converted = false;
  const missing = new Map<string, number>();
  for (const item of items) {
    const value = convert(item.amount, item.currency);
    if (value === null) {
      missing.set(item.currency, (missing.get(item.currency) ?? 0) + item.amount);
      continue;
    }
    if (item.currency !== main && item.amount !== 0) converted = true;
    total += value;
  }
  return { total, converted, missing: [...missing.entries()].sort(([a], [b]) => (a < b ? -1 : 1)).map(([currency, amount]) => ({ currency, amount })) };
}

let inFlight: Promise<RateSet | null> | null = null;
let lastAttempt = 0;

/** The cached rate set while it is fresh, else a fetch (one at a time, at most every 5 minutes); the cache when it fails. */
export function loadRates(options: { now?: () => number; fetch?: () => Promise<unknown> } = {}): Promise<RateSet | null> {
  const now = options.now ?? (() => Date.now());
  const stored = readStoredJson<{ fetchedAt?: unknown; rates?: unknown }>(RATES_KEY);
  const cached = readRateSet(stored?.rates);
  const fetchedAt = typeof stored?.fetchedAt === "number" ? stored.fetchedAt : 0;
  if (cached !== null && now() - fetchedAt < FRESH_MS) return Promise.resolve(cached);
  if (inFlight !== null) return inFlight;
  if (now() - lastAttempt < RETRY_MS) return Promise.resolve(cached);
  lastAttempt = now();
  const request = options.fetch ?? (() => apiRequest("GET", "/finance/v1/rates" as BackendPath));
  inFlight = request()
    .then((reply) => {
      const rates = readRateSet(reply);
      if (rates === null) return cached;
      writeStoredJson(RATES_KEY, { fetchedAt: now(), rates });
      return rates;
    })
    .catch(() => cached)
    .finally(() => {
      inFlight = null;
    });
  return inFlight;
}

/** For tests: forget the throttle. */
export function resetRatesThrottle(): void {
  inFlight = null;
  lastAttempt = 0;
}
