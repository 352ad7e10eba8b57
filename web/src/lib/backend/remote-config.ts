// The backend's /config as the pages use it: fetched, kept in local storage, and the access decision drawn from it.
import { currentDictionary } from "../i18n/dictionary";
import { applyRemoteFeatures } from "../i18n/language";
import { readStoredJson, removeStored, STORAGE_KEYS, writeStoredJson } from "../storage";
import { apiPublicGet, apiRequest, backendPath, httpsUrl } from "./client";
import { isOfflineError } from "./errors";

/**
 * The configuration as the backend sent it; the groups it leaves out stay out (a flag it omits is
 * not switched on by a default). The defaults stand only while nothing was ever fetched.
 */
export interface RemoteConfig {
  serviceEnabled: boolean;
  serviceMessage: string;
  minimumAppVersion: string;
  latestAppVersion: string;
  downloads?: Record<string, string>;
  limits?: { maxOutputTokens: number; maxTaskCostUsd: number; maxDailyCostUsd: number; maxModelCallsPerMinute: number };
  features?: Record<string, unknown> & { sections?: Record<string, unknown> };
  model?: Record<string, unknown>;
  voice?: { enabled: boolean; sampleRateHertz: number };
  signup?: {
    guestEnabled: boolean;
    registrationEnabled: boolean;
    freeSeatsAvailable: boolean;
    emailCodeEnabled?: boolean;
    flashCallEnabled?: boolean;
    emailCodeResendSeconds?: number;
  };
  integrations?: unknown;
  [key: string]: unknown;
}

export interface ConfigState {
  config: RemoteConfig;
  stale: boolean;
  expired: boolean;
  fetchedAt: number;
  error?: string;
}

/** How long a stored copy keeps new tasks allowed after its fetch. */
export const CONFIG_FRESH_MS = 300_000;
export const CONFIG_REFRESH_MS = 120_000;

export function defaultConfig(): RemoteConfig & Required<Pick<RemoteConfig, "downloads" | "limits" | "features" | "model" | "voice" | "signup">> {
  const features = Object.fromEntries(
    ["filesystem", "documents", "browser", "shell", "computer", "vision", "email", "drive", "calendar", "appFeedback", "webSearch"].map((name) => [name, true]),
  );
  return {
    serviceEnabled: true,
    // Empty means the dictionary's fallback sentence, read in the language of the moment it is shown.
    serviceMessage: "",
    minimumAppVersion: "0.0.0",
    latestAppVersion: "0.0.0",
    downloads: {},
    limits: { maxOutputTokens: 8192, maxTaskCostUsd: 0.5, maxDailyCostUsd: 0.5, maxModelCallsPerMinute: 20 },
    features,
    model: { strategy: "fixed", default: "qwen-flash-thinking" },
    voice: { enabled: false, sampleRateHertz: 16000 },
    signup: { guestEnabled: true, registrationEnabled: true, freeSeatsAvailable: true },
  };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * The reply kept as it came, except that a top-level `sections` object is copied into
 * `features.sections`. A reply that is no object gives the defaults.
 */
export function normaliseConfig(reply: unknown): RemoteConfig {
  if (!isObject(reply)) return defaultConfig();
  const config: Record<string, unknown> = { ...reply };
  if (isObject(reply.sections)) {
    config.features = { ...(isObject(reply.features) ? reply.features : {}), sections: reply.sections };
  }
  return config as RemoteConfig;
}

interface StoredConfig {
  config: RemoteConfig;
  fetchedAt: number;
}

function readStoredConfig(): StoredConfig | null {
  const stored = readStoredJson<StoredConfig>(STORAGE_KEYS.remoteConfig);
  if (stored === null) return null;
  if (!isObject(stored) || !isObject(stored.config) || typeof stored.fetchedAt !== "number" || !Number.isFinite(stored.fetchedAt)) {
    removeStored(STORAGE_KEYS.remoteConfig);
    return null;
  }
  return { config: normaliseConfig(stored.config), fetchedAt: stored.fetchedAt };
}

/**
 * Whether a copy fetched at `fetchedAt` is too old at `now`. A fetch time in the future (a clock
 * set back since) cannot be trusted either, so it counts as expired instead of fresh forever.
 */
export function configExpired(fetchedAt: number, now: number): boolean {
  return fetchedAt > now || now - fetchedAt > CONFIG_FRESH_MS;
}

/** Fetches /config (signed in first, else the public read); on failure the stored copy or the defaults stand. */
export async function loadRemoteConfig(now: number, signedIn: boolean): Promise<ConfigState> {
  try {
    let reply: unknown;
    if (signedIn) {
      try {
        reply = await apiRequest("GET", backendPath`/config`);
      } catch {
        reply = await apiPublicGet(backendPath`/config`);
      }
    } else {
      reply = await apiPublicGet(backendPath`/config`);
    }
    const config = normaliseConfig(reply);
    writeStoredJson(STORAGE_KEYS.remoteConfig, { config, fetchedAt: now });
    applyRemoteFeatures(config.features);
    return { config, stale: false, expired: false, fetchedAt: now };
  } catch (failure) {
    const error = isOfflineError(failure)
      ? currentDictionary().chat.service.offline
      : failure instanceof Error || (isObject(failure) && typeof failure.message === "string")
        ? String((failure as { message: string }).message)
        : String(failure);
    const stored = readStoredConfig();
    if (stored !== null) {
      return { config: stored.config, stale: true, expired: configExpired(stored.fetchedAt, now), fetchedAt: stored.fetchedAt, error };
    }
    return { config: defaultConfig(), stale: true, expired: true, fetchedAt: 0, error };
  }
}

/**
 * Reads a version as its first three numeric parts; the part after a "-" does not count. A value
 * that is no text (a backend reply may carry anything) reads as 0.0.0.
 */
export function versionParts(version: unknown): [number, number, number] {
  const text = typeof version === "string" ? version : "";
  const parts = text
    .split("-")[0]
    .split(".")
    .map((part) => {
      const value = /^\d+$/.test(part.trim()) ? Number.parseInt(part, 10) : 0;
      return Number.isFinite(value) ? value : 0;
    });
  return [parts[0] ?? 0, parts[1] ?? 0, parts[2] ?? 0];
}

export function versionBelow(version: unknown, reference: unknown): boolean {
  const a = versionParts(version);
  const b = versionParts(reference);
  for (let index = 0; index < 3; index += 1) {
    if (a[index] !== b[index]) return a[index] < b[index];
  }
  return false;
}

export interface AccessDecision {
  allowed: boolean;
  reason?: string;
}

export function accessDecision(state: ConfigState, appVersion: string | null | undefined): AccessDecision {
  const service = currentDictionary().chat.service;
  if (state.config.serviceEnabled === false) {
    const message: unknown = state.config.serviceMessage;
    return { allowed: false, reason: typeof message === "string" && message.trim() !== "" ? message.trim() : service.fallbackMessage };
  }
  if (state.expired) return { allowed: false, reason: service.offlineBlocked };
  if (appVersion && versionBelow(appVersion, state.config.minimumAppVersion)) {
    return { allowed: false, reason: service.updateRequired };
  }
  return { allowed: true };
}

export function updateAvailable(state: ConfigState, appVersion: string | null | undefined): boolean {
  return Boolean(appVersion) && versionBelow(appVersion, state.config.latestAppVersion);
}

const PLATFORM_KEYS: Record<string, string> = { windows: "windows-x86_64", macos: "macos-aarch64", linux: "linux-x86_64" };

/**
 * The download page for this system; only https addresses are offered. Linux has a link of its own
 * or none: a Windows installer is no download for it.
 */
export function downloadUrl(state: ConfigState, os: string): string | null {
  const downloads = isObject(state.config.downloads) ? state.config.downloads : {};
  const key = PLATFORM_KEYS[os] ?? os;
  const own = httpsUrl(downloads[key]);
  if (os === "linux") return own;
  return own ?? httpsUrl(downloads["windows-x86_64"]);
}
