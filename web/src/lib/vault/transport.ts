// The backend paths of each personal section and the transport over the page's backend access.
import { apiRequest, backendPath, type BackendPath } from "../backend/client";
import type { PullReply, PushReply, QueuedChange, VaultTransport } from "./types";

export type VaultSection = "notes" | "calendar" | "finance" | "memory";

const PREFIX: Record<VaultSection, string> = {
  notes: "/vault/v1/notes",
  calendar: "/vault/v1/calendar",
  finance: "/finance/v1",
  memory: "/memory/v1",
};

/** Changes and bytes per push request of each section. */
export const BATCH_LIMITS: Record<VaultSection, { batchLimit: number; batchBytes?: number }> = {
  notes: { batchLimit: 50, batchBytes: 900_000 },
  calendar: { batchLimit: 200, batchBytes: 900_000 },
  finance: { batchLimit: 200 },
  memory: { batchLimit: 200 },
};

export type ApiRequest = <T>(method: "GET" | "POST", path: BackendPath, body?: unknown) => Promise<T>;

/** The section's pull, push and erase through `api_request`. */
export function backendTransport(section: VaultSection, request: ApiRequest = apiRequest): VaultTransport {
  const prefix = PREFIX[section];
  return {
    changes: (since, limit) => request<PullReply>("GET", `${prefix}${backendPath`/changes?since=${since}&limit=${limit}`}` as BackendPath),
    batch: (changes: QueuedChange[], options) =>
      request<PushReply>("POST", `${prefix}/batch` as BackendPath, { changes, ...(options ? { floor: options.floor } : {}) }),
    erase: async () => {
      await request("POST", `${prefix}/erase` as BackendPath, { confirm: "erase" });
    },
  };
}

export function erasePath(section: VaultSection): BackendPath {
  return `${PREFIX[section]}/erase` as BackendPath;
}
