// The class of an update failure as telemetry names it, from the kind the core gives the failure.
import { isBackendError } from "../../../lib/backend/errors";

/** The core's update failures by their code (the updater's kinds, and the network's codes it shares). */
const CLASS_OF_CODE: Record<string, string> = {
  update_signature: "signature",
  update_busy: "busy",
  update_not_staged: "busy",
  update_in_progress: "busy",
  update_permission: "permission",
  update_needs_admin: "permission",
  update_format: "format",
  network_unavailable: "network",
  timeout: "network",
  update_server_refused: "network",
};

/** The code of a rejected update command (its error record), or null for anything else. */
export function updateErrorCode(error: unknown): string | null {
  return isBackendError(error) ? error.code : null;
}

/** The telemetry class of a failure's code; "other" without one or for a code of no class. */
export function updateErrorClass(code: string | null | undefined): string {
  return typeof code === "string" && Object.hasOwn(CLASS_OF_CODE, code) ? CLASS_OF_CODE[code] : "other";
}
