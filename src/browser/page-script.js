// The page functions of the browser tools: reading a page, finding elements by several hints, clicking,
// typing, keys, hovering, choosing options, scrolling, extracting, file fields and wait checks.
//
// One file serves every browser the agent drives. The in-app browser turns it into a classic script that
// publishes the functions as `window.__ra` (every line that starts with "export function " names one);
// the browser extension and the worker pass single functions to the browser one at a time
// (chrome.scripting.executeScript, a DevTools isolated world), so every function must be self-contained:
// no constant, helper or import outside its own body, small inner helpers repeated where needed.
//
// Each function takes one argument object and returns one plain object that survives JSON; a foreseen
// failure is `{__error: message}`, with `__code` naming its kind where the tools' reply codes have one
// ("not_found" for an element, a field or a frame that is not there). All of them run in an isolated script world, so a page that replaces
// its own `document.querySelector`, `JSON` or `Promise` does not change what they see.

export function pageRead(args = {}) {
  // A reply holds at most 200 elements (about 30 KB), whatever is asked: more would fill the model's
  // context with one page.
  const limit = 200;
  const asked = Number.isInteger(args.max_elements) && args.max_elements >= 0 ? args.max_elements : 60;
  const max = Math.min(asked, limit);
  const visible = (el) => {
    const box = el.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0)) return false;
    const style = getComputedStyle(el);
    return style.visibility !== "hidden" && style.display !== "none";
  };
  const firstFilled = (...values) => {
    for (const value of values) {
      const text = value === undefined || value === null ? "" : String(value).trim();
      if (text !== "") return text;
    }
    return "";
  };
  const selectorOf = (el) => {
    if (el.id) return "#" + CSS.escape(el.id);
    const steps = [];
    for (let node = el; node && node.nodeType === 1 && steps.length < 6; node = node.parentElement) {
      let step = node.tagName.toLowerCase();
      const parent = node.parentElement;
      if (parent) {
        const same = Array.from(parent.children).filter((child) => child.tagName === node.tagName);
        if (same.length > 1) step += ":nth-of-type(" + (same.indexOf(node) + 1) + ")";
      }
      steps.unshift(step);
    }
    return steps.join(" > ");
  };
  const candidates = document.querySelectorAll(
    "a,button,input:not([type=hidden]),select,textarea,[role=button],[role=link],[role=tab],[onclick],[contenteditable=true]",
  );
  const elements = [];
  for (const el of candidates) {
    if (elements.length >= max) break;
    if (!visible(el)) continue;
    const entry = { index: elements.length, tag: el.tagName.toLowerCase() };
    const type = el.getAttribute("type");
    if (type) entry.type = type;
    const role = el.getAttribute("role");
    if (role) entry.role = role;
    entry.label = firstFilled(el.getAttribute("aria-label"), el.innerText, el.value, el.getAttribute("placeholder"),
      el.getAttribute("title"), el.getAttribute("name")).slice(0, 120);
    entry.selector = selectorOf(el);
    elements.push(entry);
  }
  const reply = {
    url: location.href,
    title: document.title,
    text: document.body ? document.body.innerText.slice(0, 8000) : "",
    iframes: document.querySelectorAll("iframe").length,
    elements,
  };
  if (asked > limit) reply.note = "Элементов за раз не больше " + limit + ": дальше — browser_extract по селектору или browser_scroll и снова browser_get_page";
  return reply;
}

export function pageClick(args = {}) {
  // frame_url: the work happens in the document of the page's frame whose address holds it.
  const document = ((top, hint) => {
    if (typeof hint !== "string" || hint === "") return top;
    const frames = Array.from(top.querySelectorAll("iframe,frame"));
    for (const frame of frames) {
      let inner = null;
      try {
        inner = frame.contentDocument;
      } catch (error) {
        inner = null;
      }
      const address = inner ? inner.location.href : frame.src || "";
      if (!address.includes(hint)) continue;
      if (inner) return inner;
      return { __error: "Фрейм " + address + " — с другого сайта: его содержимое отсюда не видно. Открой его адрес через browser_open", __code: "refused" };
    }
    return { __error: "Фрейма с адресом, где есть «" + hint + "», нет. iframe на странице: " + frames.length, __code: "not_found" };
  })(globalThis.document, args.frame_url);
  if (typeof document.__error === "string") return { __error: document.__error };
  const filled = (value) => typeof value === "string" && value !== "";
  const clickable = (el) => {
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };
  const textOf = (el) => {
    for (const value of [el.innerText, el.value, el.getAttribute("aria-label"), el.getAttribute("title")]) {
      if (typeof value === "string" && value !== "") return value.toLowerCase();
    }
    return "";
  };
  const pool = () => Array.from(document.querySelectorAll("a,button,input:not([type=hidden]),select,textarea,[role],[onclick],[contenteditable=true]"));
  const byTestId = (id) => Array.from(document.querySelectorAll("[data-testid],[data-test-id]"))
    .find((el) => el.getAttribute("data-testid") === id || el.getAttribute("data-test-id") === id);
  const byLabel = (hint) => {
    const needle = hint.toLowerCase();
    const label = Array.from(document.querySelectorAll("label")).find((el) => textOf(el).includes(needle));
    if (!label) return null;
    return label.control || (label.htmlFor ? document.getElementById(label.htmlFor) : null);
  };
  const byPlaceholder = (hint) => Array.from(document.querySelectorAll("[placeholder]"))
    .find((el) => el.getAttribute("placeholder").includes(hint));
  const tries = [
    ["selector", () => (filled(args.selector) ? document.querySelector(args.selector) : null)],
    ["test_id", () => (filled(args.test_id) ? byTestId(args.test_id) : null)],
    ["text", () => {
      if (!filled(args.text)) return null;
      const needle = args.text.toLowerCase();
      return pool().find((el) => clickable(el) && textOf(el).includes(needle));
    }],
    ["role", () => {
      if (!filled(args.role)) return null;
      const name = filled(args.name) ? args.name.toLowerCase() : null;
      return pool().find((el) => clickable(el) && el.getAttribute("role") === args.role && (name === null || textOf(el).includes(name)));
    }],
    ["label", () => (filled(args.label) ? byLabel(args.label) : null)],
    ["placeholder", () => (filled(args.placeholder) ? byPlaceholder(args.placeholder) : null)],
  ];
  for (const [matchedBy, find] of tries) {
    const el = find();
    if (!el) continue;
    // A link outside the web (a local file, another program's scheme) is not followed: the browsers the
    // agent drives open http and https only, and the person's browser would ask to start that program.
    const link = el.closest ? el.closest("a[href],area[href]") : null;
    const scheme = link ? String(link.protocol || "").toLowerCase() : "";
    if (link && scheme !== "http:" && scheme !== "https:" && scheme !== "javascript:") {
      return { __error: "Ссылка ведёт на " + link.href + " — такие адреса здесь не открываются: поддерживаются только http:// и https://" };
    }
    // What would open in a new tab or window opens here, in place of this page, so the agent follows it.
    const owner = link || (el.form && (el.type === "submit" || el.type === "image" || el.tagName === "BUTTON") ? el.form : null);
    const target = owner ? String(el.formTarget || owner.target || "").toLowerCase() : "";
    const framed = Array.from(document.querySelectorAll("iframe[name],frame[name]")).some((frame) => frame.name.toLowerCase() === target);
    const elsewhere = target !== "" && target !== "_self" && target !== "_top" && target !== "_parent" && !framed;
    const kept = elsewhere ? owner.getAttribute("target") : null;
    const keptOwn = elsewhere && el.hasAttribute("formtarget") ? el.getAttribute("formtarget") : null;
    if (elsewhere) {
      owner.setAttribute("target", "_top");
      if (keptOwn !== null) el.setAttribute("formtarget", "_top");
    }
    el.scrollIntoView({ block: "center", behavior: "instant" });
    try {
      el.click();
    } finally {
      if (elsewhere) {
        if (kept === null) owner.removeAttribute("target");
        else owner.setAttribute("target", kept);
        if (keptOwn !== null) el.setAttribute("formtarget", keptOwn);
      }
    }
    const reply = { matched_by: matchedBy, url: location.href };
    if (elsewhere) reply.note = "Ссылка открывалась в новой вкладке: она открыта здесь же, вместо этой страницы (назад — browser_back)";
    return reply;
  }
  return { __error: "Элемент не найден по " + JSON.stringify(args) + ". iframe на странице: " + document.querySelectorAll("iframe").length, __code: "not_found" };
}

export function pageType(args = {}) {
  // frame_url: the work happens in the document of the page's frame whose address holds it.
  const document = ((top, hint) => {
    if (typeof hint !== "string" || hint === "") return top;
    const frames = Array.from(top.querySelectorAll("iframe,frame"));
    for (const frame of frames) {
      let inner = null;
      try {
        inner = frame.contentDocument;
      } catch (error) {
        inner = null;
      }
      const address = inner ? inner.location.href : frame.src || "";
      if (!address.includes(hint)) continue;
      if (inner) return inner;
      return { __error: "Фрейм " + address + " — с другого сайта: его содержимое отсюда не видно. Открой его адрес через browser_open", __code: "refused" };
    }
    return { __error: "Фрейма с адресом, где есть «" + hint + "», нет. iframe на странице: " + frames.length, __code: "not_found" };
  })(globalThis.document, args.frame_url);
  if (typeof document.__error === "string") return { __error: document.__error };
  const filled = (value) => typeof value === "string" && value !== "";
  let field = null;
  if (filled(args.selector)) {
    field = document.querySelector(args.selector);
  } else if (filled(args.placeholder)) {
    field = Array.from(document.querySelectorAll("[placeholder]")).find((el) => el.getAttribute("placeholder").includes(args.placeholder)) || null;
  } else {
    const focused = document.activeElement;
    if (focused && focused.matches && focused.matches("input,textarea,[contenteditable=true]")) field = focused;
    else field = document.querySelector("input:not([type=hidden]),textarea");
  }
  if (!field) return { __error: "Поле для ввода не найдено", __code: "not_found" };
  const text = args.text === undefined || args.text === null ? "" : String(args.text);
  field.focus();
  if (field.isContentEditable) {
    if (args.append !== true) field.textContent = "";
    field.textContent = field.textContent + text;
  } else {
    if (args.append !== true) field.value = "";
    field.value = field.value + text;
  }
  field.dispatchEvent(new Event("input", { bubbles: true }));
  field.dispatchEvent(new Event("change", { bubbles: true }));
  if (args.press_enter === true) {
    for (const type of ["keydown", "keypress", "keyup"]) {
      field.dispatchEvent(new KeyboardEvent(type, { key: "Enter", code: "Enter", keyCode: 13, which: 13, bubbles: true }));
    }
    const form = field.form || (field.closest ? field.closest("form") : null);
    if (form && typeof form.requestSubmit === "function") form.requestSubmit();
  }
  const length = field.isContentEditable ? (field.textContent || "").length : (field.value || "").length;
  return { typed: true, value_length: length };
}

export function pageScroll(args = {}) {
  const height = () => (document.body ? document.body.scrollHeight : 0);
  const before = height();
  if (args.to === "top") {
    window.scrollTo(0, 0);
  } else if (args.to === "bottom") {
    window.scrollTo(0, before);
  } else {
    const amount = typeof args.amount === "number" && Number.isFinite(args.amount) ? args.amount : 600;
    window.scrollBy(0, args.direction === "up" ? -amount : amount);
  }
  return { scroll_y: window.scrollY, height_before: before, height_after: height() };
}

export function pageExtract(args = {}) {
  // frame_url: the work happens in the document of the page's frame whose address holds it.
  const document = ((top, hint) => {
    if (typeof hint !== "string" || hint === "") return top;
    const frames = Array.from(top.querySelectorAll("iframe,frame"));
    for (const frame of frames) {
      let inner = null;
      try {
        inner = frame.contentDocument;
      } catch (error) {
        inner = null;
      }
      const address = inner ? inner.location.href : frame.src || "";
      if (!address.includes(hint)) continue;
      if (inner) return inner;
      return { __error: "Фрейм " + address + " — с другого сайта: его содержимое отсюда не видно. Открой его адрес через browser_open", __code: "refused" };
    }
    return { __error: "Фрейма с адресом, где есть «" + hint + "», нет. iframe на странице: " + frames.length, __code: "not_found" };
  })(globalThis.document, args.frame_url);
  if (typeof document.__error === "string") return { __error: document.__error };
  const selector = typeof args.selector === "string" && args.selector !== "" ? args.selector : "body";
  const nodes = Array.from(document.querySelectorAll(selector)).slice(0, 200);
  if (nodes.length === 0) return { __error: "Ничего не найдено по " + selector, __code: "not_found" };
  const mode = args.mode;
  if (mode === "table") {
    return {
      tables: nodes.map((node) => Array.from(node.querySelectorAll("tr")).map((row) =>
        Array.from(row.querySelectorAll("th,td")).map((cell) => (cell.innerText || "").trim()))),
    };
  }
  if (mode === "html") return { values: nodes.map((node) => node.innerHTML.slice(0, 4000)) };
  if (mode === "attribute") {
    const name = typeof args.attribute === "string" && args.attribute !== "" ? args.attribute : "href";
    return { values: nodes.map((node) => node.getAttribute(name)) };
  }
  return { values: nodes.map((node) => (node.innerText || "").trim().slice(0, 4000)) };
}

export function pagePressKey(args = {}) {
  // frame_url: the work happens in the document of the page's frame whose address holds it.
  const document = ((top, hint) => {
    if (typeof hint !== "string" || hint === "") return top;
    const frames = Array.from(top.querySelectorAll("iframe,frame"));
    for (const frame of frames) {
      let inner = null;
      try {
        inner = frame.contentDocument;
      } catch (error) {
        inner = null;
      }
      const address = inner ? inner.location.href : frame.src || "";
      if (!address.includes(hint)) continue;
      if (inner) return inner;
      return { __error: "Фрейм " + address + " — с другого сайта: его содержимое отсюда не видно. Открой его адрес через browser_open", __code: "refused" };
    }
    return { __error: "Фрейма с адресом, где есть «" + hint + "», нет. iframe на странице: " + frames.length, __code: "not_found" };
  })(globalThis.document, args.frame_url);
  if (typeof document.__error === "string") return { __error: document.__error };
  const filled = (value) => typeof value === "string" && value !== "";
  let target = null;
  if (filled(args.selector)) {
    target = document.querySelector(args.selector);
  } else if (filled(args.placeholder)) {
    target = Array.from(document.querySelectorAll("[placeholder]")).find((el) => el.getAttribute("placeholder").includes(args.placeholder)) || null;
  } else if (filled(args.text)) {
    const needle = args.text.toLowerCase();
    target = Array.from(document.querySelectorAll("a,button,input,select,textarea,[role],[contenteditable=true]")).find((el) => {
      for (const value of [el.innerText, el.value, el.getAttribute("aria-label")]) {
        if (typeof value === "string" && value !== "") return value.toLowerCase().includes(needle);
      }
      return false;
    }) || null;
  } else {
    target = document.activeElement || document.body;
  }
  if (!target) return { __error: "Элемент не найден по " + JSON.stringify(args), __code: "not_found" };
  const parts = String(args.key === undefined || args.key === null ? "" : args.key).split("+").map((part) => part.trim()).filter((part) => part !== "");
  if (parts.length === 0) return { __error: "Нужна клавиша: key" };
  const modifiers = parts.slice(0, -1).map((part) => part.toLowerCase());
  const raw = parts[parts.length - 1];
  const names = { enter: "Enter", escape: "Escape", esc: "Escape", tab: "Tab", space: " ", backspace: "Backspace", delete: "Delete" };
  let key = names[raw.toLowerCase()];
  if (key === undefined) key = raw.length === 1 ? raw : raw.charAt(0).toUpperCase() + raw.slice(1);
  let code = key;
  if (key.length === 1) {
    if (/^[a-z]$/i.test(key)) code = "Key" + key.toUpperCase();
    else if (key === " ") code = "Space";
    else code = "Digit" + key;
  }
  const init = {
    key,
    code,
    bubbles: true,
    cancelable: true,
    ctrlKey: modifiers.includes("control") || modifiers.includes("ctrl"),
    shiftKey: modifiers.includes("shift"),
    altKey: modifiers.includes("alt"),
    metaKey: modifiers.includes("meta") || modifiers.includes("cmd"),
  };
  if (typeof target.focus === "function") target.focus();
  const proceed = target.dispatchEvent(new KeyboardEvent("keydown", init));
  if (key.length === 1) target.dispatchEvent(new KeyboardEvent("keypress", init));
  target.dispatchEvent(new KeyboardEvent("keyup", init));
  if (proceed && key === "Enter" && !init.shiftKey) {
    const form = target.form || (target.closest ? target.closest("form") : null);
    if (form && typeof form.requestSubmit === "function") form.requestSubmit();
  }
  return { pressed: parts.join("+"), url: location.href };
}

export function pageHover(args = {}) {
  // frame_url: the work happens in the document of the page's frame whose address holds it.
  const document = ((top, hint) => {
    if (typeof hint !== "string" || hint === "") return top;
    const frames = Array.from(top.querySelectorAll("iframe,frame"));
    for (const frame of frames) {
      let inner = null;
      try {
        inner = frame.contentDocument;
      } catch (error) {
        inner = null;
      }
      const address = inner ? inner.location.href : frame.src || "";
      if (!address.includes(hint)) continue;
      if (inner) return inner;
      return { __error: "Фрейм " + address + " — с другого сайта: его содержимое отсюда не видно. Открой его адрес через browser_open", __code: "refused" };
    }
    return { __error: "Фрейма с адресом, где есть «" + hint + "», нет. iframe на странице: " + frames.length, __code: "not_found" };
  })(globalThis.document, args.frame_url);
  if (typeof document.__error === "string") return { __error: document.__error };
  const filled = (value) => typeof value === "string" && value !== "";
  const captionOf = (el) => {
    for (const value of [el.innerText, el.getAttribute("aria-label")]) {
      if (typeof value === "string" && value !== "") return value;
    }
    return "";
  };
  let el = null;
  if (filled(args.selector)) {
    el = document.querySelector(args.selector);
  } else if (filled(args.text)) {
    const needle = args.text.toLowerCase();
    el = Array.from(document.querySelectorAll("a,button,[role],li,span,div")).find((node) => captionOf(node).trim().toLowerCase() === needle)
      || Array.from(document.querySelectorAll("a,button,[role]")).find((node) => captionOf(node).toLowerCase().includes(needle))
      || null;
  }
  if (!el) return { __error: "Элемент не найден по " + JSON.stringify(args), __code: "not_found" };
  el.scrollIntoView({ block: "center", behavior: "instant" });
  const box = el.getBoundingClientRect();
  const point = { bubbles: true, clientX: box.left + box.width / 2, clientY: box.top + box.height / 2 };
  for (const type of ["pointerover", "pointerenter", "mouseover", "mouseenter", "pointermove", "mousemove"]) {
    el.dispatchEvent(type.startsWith("pointer") ? new PointerEvent(type, point) : new MouseEvent(type, point));
  }
  return { hovered: true, url: location.href };
}

export function pageSelect(args = {}) {
  // frame_url: the work happens in the document of the page's frame whose address holds it.
  const document = ((top, hint) => {
    if (typeof hint !== "string" || hint === "") return top;
    const frames = Array.from(top.querySelectorAll("iframe,frame"));
    for (const frame of frames) {
      let inner = null;
      try {
        inner = frame.contentDocument;
      } catch (error) {
        inner = null;
      }
      const address = inner ? inner.location.href : frame.src || "";
      if (!address.includes(hint)) continue;
      if (inner) return inner;
      return { __error: "Фрейм " + address + " — с другого сайта: его содержимое отсюда не видно. Открой его адрес через browser_open", __code: "refused" };
    }
    return { __error: "Фрейма с адресом, где есть «" + hint + "», нет. iframe на странице: " + frames.length, __code: "not_found" };
  })(globalThis.document, args.frame_url);
  if (typeof document.__error === "string") return { __error: document.__error };
  const filled = (value) => typeof value === "string" && value !== "";
  let list = null;
  if (filled(args.selector)) {
    list = document.querySelector(args.selector);
  } else if (filled(args.label)) {
    const needle = args.label.toLowerCase();
    const label = Array.from(document.querySelectorAll("label")).find((el) => (el.innerText || "").toLowerCase().includes(needle));
    if (label) list = label.control || (label.htmlFor ? document.getElementById(label.htmlFor) : null);
  } else {
    list = document.querySelector("select");
  }
  if (!list || list.tagName !== "SELECT") return { __error: "Список <select> не найден по " + JSON.stringify(args), __code: "not_found" };
  const wanted = (Array.isArray(args.values) ? args.values : [args.value]).filter((value) => value !== undefined).map((value) => String(value));
  if (wanted.length === 0) return { __error: "Нужно значение: value или values" };
  const byLabel = args.by_label === true;
  const matches = (option) => wanted.some((value) =>
    byLabel ? option.text.trim().toLowerCase() === value.trim().toLowerCase() : option.value === value);
  const selected = [];
  for (const option of Array.from(list.options)) {
    const hit = matches(option);
    if (list.multiple) {
      option.selected = hit;
      if (hit) selected.push(option.text.trim());
    } else if (hit) {
      if (selected.length === 0) option.selected = true;
      selected.push(option.text.trim());
    }
  }
  if (selected.length === 0) {
    const available = Array.from(list.options).slice(0, 20).map((option) => (byLabel ? option.text.trim() : option.value));
    return { __error: "Нет варианта " + wanted.join(", ") + ". Есть: " + available.join(", ") };
  }
  list.dispatchEvent(new Event("input", { bubbles: true }));
  list.dispatchEvent(new Event("change", { bubbles: true }));
  return { selected: list.multiple ? selected : [selected[0]], url: location.href };
}

export function pageWaitCheck(args = {}) {
  // frame_url: the work happens in the document of the page's frame whose address holds it.
  const document = ((top, hint) => {
    if (typeof hint !== "string" || hint === "") return top;
    const frames = Array.from(top.querySelectorAll("iframe,frame"));
    for (const frame of frames) {
      let inner = null;
      try {
        inner = frame.contentDocument;
      } catch (error) {
        inner = null;
      }
      const address = inner ? inner.location.href : frame.src || "";
      if (!address.includes(hint)) continue;
      if (inner) return inner;
      return { __error: "Фрейм " + address + " — с другого сайта: его содержимое отсюда не видно. Открой его адрес через browser_open", __code: "refused" };
    }
    return { __error: "Фрейма с адресом, где есть «" + hint + "», нет. iframe на странице: " + frames.length, __code: "not_found" };
  })(globalThis.document, args.frame_url);
  if (typeof document.__error === "string") return { __error: document.__error };
  const filled = (value) => typeof value === "string" && value.trim() !== "";
  const norm = (value) => (value === undefined || value === null ? "" : String(value)).replace(/\s+/g, " ").trim().toLowerCase();
  const quote = (value) => "«" + String(value).trim() + "»";
  const url = location.href;
  if (filled(args.url_contains)) {
    if (url.includes(args.url_contains)) return { done: true, url };
    return {
      done: false,
      url,
      waiting_for: "адрес с " + quote(args.url_contains) + ", сейчас открыт " + url,
      hint: "Проверь, что действие перед ожиданием сработало: browser_get_page покажет, где страница сейчас.",
    };
  }
  const shownEl = (el) => {
    const box = el.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0)) return false;
    const style = getComputedStyle(el);
    return style.visibility !== "hidden" && style.display !== "none";
  };
  const labelOf = (el) => {
    for (const value of [el.innerText, el.value, el.getAttribute("aria-label"), el.getAttribute("title"), el.getAttribute("placeholder")]) {
      if (typeof value === "string" && value.trim() !== "") return norm(value);
    }
    return "";
  };
  const elementCheck = (what, list) => ({ what, present: list.length > 0, shown: list.some(shownEl) });
  const checks = [];
  if (filled(args.selector)) {
    let list;
    try {
      list = Array.from(document.querySelectorAll(args.selector));
    } catch {
      return { __error: "Неверный CSS-селектор: " + args.selector + ". Возьми готовый из browser_get_page или жди по text" };
    }
    checks.push(elementCheck("элемент " + args.selector, list));
  }
  if (filled(args.test_id)) {
    const list = Array.from(document.querySelectorAll("[data-testid],[data-test-id]"))
      .filter((el) => el.getAttribute("data-testid") === args.test_id || el.getAttribute("data-test-id") === args.test_id);
    checks.push(elementCheck("элемент test_id=" + args.test_id, list));
  }
  const textHint = filled(args.text) ? args.text : !filled(args.role) && filled(args.name) ? args.name : null;
  if (textHint !== null) {
    const needle = norm(textHint);
    const texts = [document.body ? document.body.innerText : ""];
    for (const frame of Array.from(document.querySelectorAll("iframe"))) {
      try {
        const body = frame.contentDocument && frame.contentDocument.body;
        if (body) texts.push(body.innerText);
      } catch {
        // A frame of another site cannot be read; the hint says so.
      }
    }
    const inText = texts.some((text) => norm(text).includes(needle));
    const captioned = Array.from(document.querySelectorAll("[aria-label],[title],input,textarea,[placeholder]")).filter((el) => {
      for (const value of [el.getAttribute("aria-label"), el.getAttribute("title"), el.value, el.getAttribute("placeholder")]) {
        if (typeof value === "string" && value.trim() !== "") return norm(value).includes(needle);
      }
      return false;
    });
    checks.push({
      what: "текст " + quote(textHint),
      shown: inText || captioned.some(shownEl),
      present: (document.body ? norm(document.body.textContent).includes(needle) : false) || captioned.length > 0,
    });
  }
  if (filled(args.role)) {
    const implicit = {
      button: "button",
      link: "a[href]",
      textbox: "input:not([type]),input[type=text],input[type=search],textarea",
      heading: "h1,h2,h3,h4,h5,h6",
      checkbox: "input[type=checkbox]",
      combobox: "select",
    };
    let list = Array.from(document.querySelectorAll("[role]")).filter((el) => el.getAttribute("role") === args.role);
    if (Object.prototype.hasOwnProperty.call(implicit, args.role)) {
      for (const el of Array.from(document.querySelectorAll(implicit[args.role]))) if (!list.includes(el)) list.push(el);
    }
    let what = "элемент role=" + args.role;
    if (filled(args.name)) {
      const name = norm(args.name);
      list = list.filter((el) => labelOf(el).includes(name));
      what += " с именем " + quote(args.name);
    }
    checks.push(elementCheck(what, list));
  }
  if (filled(args.label)) {
    const needle = norm(args.label);
    const list = [];
    for (const label of Array.from(document.querySelectorAll("label"))) {
      if (!labelOf(label).includes(needle)) continue;
      const field = label.control || (label.htmlFor ? document.getElementById(label.htmlFor) : null);
      if (field) list.push(field);
    }
    checks.push(elementCheck("поле с подписью " + quote(args.label), list));
  }
  if (filled(args.placeholder)) {
    const needle = norm(args.placeholder);
    const list = Array.from(document.querySelectorAll("[placeholder]")).filter((el) => norm(el.getAttribute("placeholder")).includes(needle));
    checks.push(elementCheck("поле с подсказкой " + quote(args.placeholder), list));
  }
  if (checks.length > 0) {
    const shown = checks.filter((check) => check.shown);
    const what = checks.map((check) => check.what).join(" или ");
    if (args.state === "hidden") {
      if (shown.length === 0) return { done: true, url, state: "hidden" };
      return {
        done: false,
        url,
        state: "hidden",
        waiting_for: "исчезновения: " + what + " всё ещё на экране",
        hint: "Возможно, страница ждёт действия (кнопки, подтверждения) — перечитай её browser_get_page.",
      };
    }
    if (shown.length > 0) return { done: true, url, matched: shown.map((check) => check.what) };
    const frames = document.querySelectorAll("iframe").length;
    const hint = ["Проверь по browser_get_page, как это написано на странице сейчас: текст ищется по части, без учёта регистра."];
    if (frames > 0) hint.push("На странице iframe: " + frames + " — содержимое фреймов с других сайтов отсюда не видно.");
    hint.push("Без условия browser_wait просто ждёт, пока страница загрузится и перестанет меняться.");
    return {
      done: false,
      url,
      waiting_for: what + (checks.some((check) => check.present) ? ": есть в разметке, но не виден" : ": на странице нет"),
      hint: hint.join(" "),
    };
  }
  const period = typeof args.quiet_ms === "number" && Number.isFinite(args.quiet_ms) ? Math.max(0, args.quiet_ms) : 1000;
  const signature = document.getElementsByTagName("*").length + ":" + (document.body ? (document.body.textContent || "").length : 0);
  const now = Date.now();
  const memo = window.__raSettle;
  if (!memo || memo.wait_id !== args.wait_id || memo.url !== url || memo.signature !== signature) {
    window.__raSettle = { wait_id: args.wait_id, url, signature, since: now };
  }
  const quiet = now - window.__raSettle.since;
  const parsed = document.readyState !== "loading";
  const reply = { done: parsed && quiet >= period, url, settle: true, ready_state: document.readyState, quiet_ms: quiet };
  if (!reply.done) {
    reply.waiting_for = parsed ? "пока страница перестанет меняться" : "конца загрузки страницы";
    reply.hint = "Страница всё ещё меняется (анимация, догрузка, ответ печатается). Ждёшь конкретного — укажи text или selector.";
  }
  return reply;
}

export function pageUpload(args = {}) {
  // frame_url: the work happens in the document of the page's frame whose address holds it.
  const document = ((top, hint) => {
    if (typeof hint !== "string" || hint === "") return top;
    const frames = Array.from(top.querySelectorAll("iframe,frame"));
    for (const frame of frames) {
      let inner = null;
      try {
        inner = frame.contentDocument;
      } catch (error) {
        inner = null;
      }
      const address = inner ? inner.location.href : frame.src || "";
      if (!address.includes(hint)) continue;
      if (inner) return inner;
      return { __error: "Фрейм " + address + " — с другого сайта: его содержимое отсюда не видно. Открой его адрес через browser_open", __code: "refused" };
    }
    return { __error: "Фрейма с адресом, где есть «" + hint + "», нет. iframe на странице: " + frames.length, __code: "not_found" };
  })(globalThis.document, args.frame_url);
  if (typeof document.__error === "string") return { __error: document.__error };
  const filled = (value) => typeof value === "string" && value !== "";
  const textOf = (el) => {
    for (const value of [el.innerText, el.value, el.getAttribute("aria-label"), el.getAttribute("title")]) {
      if (typeof value === "string" && value !== "") return value.toLowerCase();
    }
    return "";
  };
  const isFileField = (el) => !!el && el.tagName === "INPUT" && (el.getAttribute("type") || "").toLowerCase() === "file";
  let target = null;
  if (filled(args.selector)) target = document.querySelector(args.selector);
  if (!target && filled(args.test_id)) {
    target = Array.from(document.querySelectorAll("[data-testid],[data-test-id]"))
      .find((el) => el.getAttribute("data-testid") === args.test_id || el.getAttribute("data-test-id") === args.test_id) || null;
  }
  if (!target && filled(args.label)) {
    const needle = args.label.toLowerCase();
    target = Array.from(document.querySelectorAll("label")).find((el) => textOf(el).includes(needle)) || null;
  }
  if (!target && filled(args.text)) {
    const needle = args.text.toLowerCase();
    target = Array.from(document.querySelectorAll("button,a,label,[role=button],input")).find((el) => textOf(el).includes(needle)) || null;
  }
  if (!target && filled(args.placeholder)) {
    target = Array.from(document.querySelectorAll("[placeholder]")).find((el) => el.getAttribute("placeholder").includes(args.placeholder)) || null;
  }
  const near = (el) => {
    if (!el) return null;
    if (isFileField(el)) return el;
    if (isFileField(el.control)) return el.control;
    const inside = el.querySelector ? el.querySelector("input[type=file i]") : null;
    if (inside) return inside;
    for (let node = el; node && node.nodeType === 1; node = node.parentElement) {
      const className = typeof node.className === "string" ? node.className : node.getAttribute("class") || "";
      if (node.tagName === "FORM" || node.tagName === "LABEL" || className.includes("upload") || className.includes("drop")) {
        return node.querySelector("input[type=file i]");
      }
    }
    return null;
  };
  const all = Array.from(document.querySelectorAll("input")).filter(isFileField);
  let field = near(target);
  if (!field && all.length === 1) field = all[0];
  if (!field && all.length === 0) {
    return { __error: "На странице нет поля выбора файла (input type=file): эта кнопка открывает окно выбора сама, так файл не подставить. Скажи человеку, какой файл выбрать, и покажи страницу (browser_show)" };
  }
  if (!field) {
    return { __error: "Не понять, в какое из " + all.length + " полей выбора файла загружать: укажи selector нужного input[type=file] (его видно в browser_extract с mode=html)" };
  }
  if (field.disabled) return { __error: "Поле выбора файла сейчас отключено: сначала сделай на странице то, что его включает" };
  const files = (Array.isArray(args.files) ? args.files : []).map((entry) => {
    const data = atob(entry && typeof entry.data === "string" ? entry.data : "");
    const bytes = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i += 1) bytes[i] = data.charCodeAt(i);
    return new File([bytes], entry && entry.name ? String(entry.name) : "", { type: entry && entry.type ? String(entry.type) : "" });
  });
  if (files.length === 0) return { __error: "Нет файла для загрузки" };
  const transfer = new DataTransfer();
  for (const file of field.multiple ? files : files.slice(0, 1)) transfer.items.add(file);
  field.files = transfer.files;
  if (!field.files || field.files.length === 0) return { __error: "Браузер не принял файл в поле выбора" };
  field.dispatchEvent(new Event("input", { bubbles: true }));
  field.dispatchEvent(new Event("change", { bubbles: true }));
  const chosen = Array.from(field.files);
  return { uploaded: chosen.map((file) => file.name), bytes: chosen.reduce((sum, file) => sum + file.size, 0), url: location.href };
}
