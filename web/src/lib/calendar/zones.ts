// Local date-times in named zones: a local "YYYY-MM-DDTHH:mm" to an instant and back, through the platform's zone data.

export const DEFAULT_ZONE = "Europe/Moscow";
const ZONE = /^[A-Za-z0-9_+-]+(?:\/[A-Za-z0-9_+-]+){0,2}$/;
const LOCAL = /^(\d{4})-(\d{2})-(\d{2})T([01]\d|2[0-3]):([0-5]\d)$/;

const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(zone: string): Intl.DateTimeFormat {
  let found = formatters.get(zone);
  if (found === undefined) {
    found = new Intl.DateTimeFormat("en-US", {
      timeZone: zone,
      hourCycle: "h23",
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      second: "2-digit",
    });
    formatters.set(zone, found);
  }
  return found;
}

/** A zone name the platform knows: at most 64 characters of letters, digits, "_", "+", "-" in up to three parts. */
export function isZone(value: unknown): value is string {
  if (typeof value !== "string" || value.length > 64 || !ZONE.test(value)) return false;
  try {
    formatter(value);
    return true;
  } catch {
    return false;
  }
}

/** The platform's zone when it is valid, else Moscow. */
export function deviceZone(): string {
  try {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    return isZone(zone) ? zone : DEFAULT_ZONE;
  } catch {
    return DEFAULT_ZONE;
  }
}

function fields(ms: number, zone: string): { year: number; month: number; day: number; hour: number; minute: number; second: number } {
  const out: Record<string, number> = {};
  for (const part of formatter(zone).formatToParts(new Date(ms))) if (part.type !== "literal") out[part.type] = Number(part.value);
  return { year: out.year, month: out.month, day: out.day, hour: out.hour === 24 ? 0 : out.hour, minute: out.minute, second: out.second };
}

/** The zone's offset from UTC at an instant, in ms. */
export function zoneOffset(ms: number, zone: string): number {
  const f = fields(ms, zone);
  return Date.UTC(f.year, f.month - 1, f.day, f.hour, f.minute, f.second) - Math.floor(ms / 1000) * 1000;
}

/** "YYYY-MM-DDTHH:mm" of an instant in a zone (24-hour clock). */
export function utcToZoned(ms: number, zone: string): string {
  const f = fields(ms, zone);
  const pad = (value: number, size = 2) => String(value).padStart(size, "0");
  return `${pad(f.year, 4)}-${pad(f.month)}-${pad(f.day)}T${pad(f.hour)}:${pad(f.minute)}`;
}

export const isLocalDateTime = (value: unknown): value is string =>
  typeof value === "string" && LOCAL.test(value) && !Number.isNaN(Date.parse(`${value}:00Z`)) && new Date(`${value}:00Z`).toISOString().slice(0, 16) === value;

/**
 * The instant of a local date-time in a zone. An hour that occurs twice at a clock change reads as its
 * first instant; an hour the change skips reads with the offset of the day before.
 */
export function zonedToUtc(local: string, zone: string): number {
  const text = local.length === 10 ? `${local}T00:00` : local;
  const match = LOCAL.exec(text);
  if (match === null) return Number.NaN;
  const wall = Date.UTC(Number(match[1]), Number(match[2]) - 1, Number(match[3]), Number(match[4]), Number(match[5]));
  const before = zoneOffset(wall - 86_400_000, zone);
  const after = zoneOffset(wall + 86_400_000, zone);
  const candidates = [...new Set([wall - before, wall - after])].filter((ms) => utcToZoned(ms, zone) === text).sort((a, b) => a - b);
  return candidates.length > 0 ? candidates[0] : wall - before;
}

/** Whether the local time exists in the zone (a spring clock change skips an hour). */
export function localTimeExists(local: string, zone: string): boolean {
  return utcToZoned(zonedToUtc(local, zone), zone) === local;
}

/** The current offset as "UTC±H[:MM]". */
export function offsetLabel(zone: string, at: number = Date.now()): string {
  const minutes = Math.round(zoneOffset(at, zone) / 60_000);
  const sign = minutes < 0 ? "−" : "+";
  const absolute = Math.abs(minutes);
  const hours = Math.floor(absolute / 60);
  const rest = absolute % 60;
  return `UTC${sign}${hours}${rest === 0 ? "" : `:${String(rest).padStart(2, "0")}`}`;
}
