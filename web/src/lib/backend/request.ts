// The backend client's core: building encoded backend paths and handing an authorised request to the
// core. Every page may load it alone (the floating panel's and the menu's reports do); `client.ts` adds
// the account commands.
import { invoke, isDesktop, notDesktopError } from "../ipc";

/** A backend path whose interpolated parts have been percent-encoded; built only by `backendPath`. */
export type BackendPath = string & { readonly __backendPath: unique symbol };

/** One value as a path segment; "." and ".." are spelled out too, since the HTTP client folds dot segments away. */
function encodeSegment(value: string | number): string {
  const encoded = encodeURIComponent(String(value));
  return /^\.{1,2}$/.test(encoded) ? encoded.replace(/\./g, "%2E") : encoded;
}

/**
 * Builds a backend path; every interpolated value is encoded as one path segment, so an id from
 * the backend can never add segments, climb out of its own, or bring a query or a fragment.
 */
export function backendPath(strings: TemplateStringsArray, ...values: (string | number)[]): BackendPath {
  let path = strings[0];
  values.forEach((value, index) => {
    path += encodeSegment(value) + strings[index + 1];
  });
  return path as BackendPath;
}

/** The address when it is an absolute https URL, else null: download and payment pages open nowhere else. */
export function httpsUrl(value: unknown): string | null {
  if (typeof value !== "string") return null;
  try {
    const url = new URL(value);
    return url.protocol === "https:" && url.hostname !== "" ? url.toString() : null;
  } catch {
    return null;
  }
}

export type HttpMethod = "GET" | "POST" | "PUT";

export async function apiRequest<T = unknown>(method: HttpMethod, path: BackendPath, body?: unknown): Promise<T> {
  if (!isDesktop()) throw notDesktopError();
  return invoke<T>("api_request", { method, path, body: body ?? null });
}
