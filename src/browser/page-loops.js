// What the worker and the extension share with the in-app browser's core around the page functions:
// the address rule, browser_scroll's steps and browser_wait's polling, with the same limits and texts.
// `call(name, args)` runs one function of the page-script library in the page and resolves its reply.

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const filled = (value) => typeof value === "string" && value.trim() !== "";
const CONDITIONS = ["selector", "text", "role", "name", "label", "placeholder", "test_id", "url_contains"];

let waitCounter = 0;

/**
 * The address a page may be opened at: http and https only, as the in-app browser's rule is (local
 * files and every other scheme are refused with its text); the parsed address.
 */
export function checkAddress(url) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch (error) {
    throw new Error(`Некорректный адрес ${url}: ${error.message}`);
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") throw new Error("Поддерживаются только http:// и https://");
  return parsed.href;
}

/**
 * The failure of an open whose page did not load (no answer, a refused connection, an unknown host, an
 * address that only downloads a file), in the in-app browser's words: `url` as the agent gave it and
 * the browser's own reason.
 */
export function openFailure(url, reason) {
  return new Error(`Не удалось открыть ${url}: страница не загрузилась (${reason})`);
}

/** Scrolls `times` steps (at most 30), stopping early at the bottom once the page stops growing. */
export async function scrollSteps(call, args) {
  const given = Number.isInteger(args.times) && args.times >= 0 ? args.times : null;
  const times = given === null ? 1 : Math.max(1, Math.min(given, 30));
  let previous = null;
  let last = null;
  for (let step = 0; step < times; step += 1) {
    const reply = await call("pageScroll", args);
    if (args.to === "bottom" && step >= 1 && JSON.stringify(previous?.height_after) === JSON.stringify(reply?.height_after)) {
      return { stopped_growing_after: step + 1, state: reply };
    }
    previous = reply;
    last = reply;
    if (times > 1) await sleep(400);
  }
  return last;
}

/**
 * Checks the wait condition every 250 ms until it is done or the limit passes (`timeout_ms`, 10 s by
 * default, at most 45 s). A wait without condition that runs out of time is done all the same; one
 * with a condition fails with what did not happen.
 */
export async function waitCondition(call, args) {
  let limit = 10_000;
  if (typeof args.timeout_ms === "number" && Number.isFinite(args.timeout_ms)) limit = Math.min(45_000, Math.trunc(Math.max(0, args.timeout_ms)));
  const check = { ...args, wait_id: `w${waitCounter++}` };
  const start = Date.now();
  let last = null;
  for (;;) {
    const reply = await call("pageWaitCheck", check);
    if (reply && reply.done === true) return { ...reply, waited_ms: Date.now() - start };
    last = reply;
    const remaining = start + limit - Date.now();
    if (remaining <= 0) break;
    await sleep(Math.min(250, remaining));
  }
  if (!CONDITIONS.some((key) => filled(args[key]))) {
    return {
      done: true,
      settled: false,
      waited_ms: limit,
      url: typeof last?.url === "string" ? last.url : null,
      note: typeof last?.hint === "string" ? last.hint : "Страница всё ещё загружается.",
    };
  }
  const waitingFor = typeof last?.waiting_for === "string" ? last.waiting_for : "условие";
  const hint = typeof last?.hint === "string" ? last.hint : "";
  throw new Error(`Условие не наступило за ${limit} мс: ${waitingFor}. ${hint}`.trimEnd());
}
