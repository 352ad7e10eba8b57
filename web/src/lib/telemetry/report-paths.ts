// The backend paths that take the pages' reports, each posted as the product backend expects; shared by
// the crash and task reports (lazily loaded) and the task cards' ratings and problem reports.
import { apiRequest, backendPath } from "../backend/request";

export type ReportPath = "/telemetry/error" | "/telemetry/task" | "/telemetry/feedback" | "/telemetry/report";

/** Posts a report to one of the report paths; any other path is refused. */
export function postReport(path: string, body: unknown): Promise<unknown> {
  switch (path) {
    case "/telemetry/error":
      return apiRequest("POST", backendPath`/telemetry/error`, body);
    case "/telemetry/task":
      return apiRequest("POST", backendPath`/telemetry/task`, body);
    case "/telemetry/feedback":
      return apiRequest("POST", backendPath`/telemetry/feedback`, body);
    case "/telemetry/report":
      return apiRequest("POST", backendPath`/telemetry/report`, body);
    default:
      return Promise.reject(new Error(`unknown report path ${path}`));
  }
}
