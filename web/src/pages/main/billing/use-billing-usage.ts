// What the billing page reads when it opens and what it counts as seen: the plans, the usage of the last 30
// days (from the backend, else from this computer's tasks), the forecast of tasks left, and the usage section
// once a quarter of it is in view.
import { useEffect, useRef, useState } from "react";
import { readUsageRows, type UsageRow } from "../../../lib/billing/api";
import { tasksLeft } from "../../../lib/billing/credits";
import type { Chat } from "../chat/chats";
import type { SessionController } from "../session/session";
import type { CreditsView } from "./CreditsContext";
import { localUsageRows, usageHeadline } from "./usage";

export function useBillingUsage(session: SessionController, credits: CreditsView, chats: readonly Chat[], now: number) {
  const [plansError, setPlansError] = useState<unknown>(null);
  const [rows, setRows] = useState<UsageRow[] | null>(null);
  const usageRef = useRef<HTMLDivElement>(null);
  const forecastSent = useRef(false);
  const track = credits.track;

  // Plans are read at opening; the usage from the backend, else from this computer's tasks.
  useEffect(() => {
    void session.refreshPlans().then(setPlansError);
    let live = true;
    readUsageRows().then(
      (read) => live && setRows(read),
      () => live && setRows(null),
    );
    return () => {
      live = false;
    };
  }, [session]);
  const usageRows = rows !== null && rows.length > 0 ? rows : localUsageRows(chats, now);
  const headline = usageHeadline(usageRows, now);
  const typicalFromRows = credits.typical;
  const left = tasksLeft(credits.available, typicalFromRows);

  useEffect(() => {
    if (left === null || forecastSent.current) return;
    forecastSent.current = true;
    track("credits_forecast_viewed", { tasks_left: left, typical: typicalFromRows });
  }, [left, typicalFromRows, track]);

  // The usage section is counted as seen once a quarter of it is in view.
  const hasUsage = usageRows.length > 0;
  useEffect(() => {
    const element = usageRef.current;
    if (element === null || typeof IntersectionObserver === "undefined") return;
    let seen = false;
    const observer = new IntersectionObserver(
      (entries) => {
        if (seen || !entries.some((entry) => entry.intersectionRatio >= 0.25)) return;
        seen = true;
        track("usage_section_viewed", {});
        observer.disconnect();
      },
      { threshold: 0.25 },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [hasUsage, track]);

  return { plansError, usageRows, headline, hasUsage, left, usageRef };
}
