// The argument pipeline of a model's tool call: reading the JSON text, aliases, coercion, paths against the work folder, the check.
import type { ToolDefinition } from "./definitions";
import type { PropertySchema } from "./schema";
import { isAbsolutePath, isUrl, joinToFolder } from "../paths";

type Args = Record<string, unknown>;

const isPlainObject = (value: unknown): value is Args => typeof value === "object" && value !== null && !Array.isArray(value);

// ---- Reading the arguments text --------------------------------------------------------------------

const NOT_AN_OBJECT = "Аргументы tool должны быть JSON-объектом";

/** Escapes raw line breaks and tabs inside strings and drops commas before "}" or "]" outside them; null when the text ends inside a string. */
function repairJson(text: string): string | null {
  let body = text.trim();
  body = body.replace(/^```(?:json)?\s*/i, "").replace(/\s*```$/, "");
  let out = "";
  let inString = false;
  let escaped = false;
  let depth = 0;
  for (let index = 0; index < body.length; index += 1) {
    const char = body[index];
    if (inString) {
      if (escaped) {
        escaped = false;
        out += char;
      } else if (char === "\\") {
        escaped = true;
        out += char;
      } else if (char === '"') {
        inString = false;
        out += char;
      } else if (char === "\n") out += "\\n";
      else if (char === "\r") out += "\\r";
      else if (char === "\t") out += "\\t";
      else out += char;
      continue;
    }
    if (char === '"') {
      inString = true;
      out += char;
      continue;
    }
    if (char === ",") {
      const rest = body.slice(index + 1).trimStart();
      if (rest.startsWith("}") || rest.startsWith("]")) continue;
    }
    if (char === "{") depth += 1;
    if (char === "}") depth -= 1;
    out += char;
  }
  if (inString) return null;
  if (depth === 1 && /["\]}]\s*$/.test(out)) out += "}";
  return out;
}

function parserPosition(message: string): number | null {
  const match = /position (\d+)/i.exec(message);
  return match ? Number(match[1]) : null;
}

/** Reads the model's arguments text: `{args}`, or `{error}` with the message the model receives. */
export function parseToolArguments(text: string | null | undefined): { args: Args } | { error: string } {
  const source = text === undefined || text === null || text.trim() === "" ? "{}" : text;
  let value: unknown;
  try {
    value = JSON.parse(source);
  } catch (error) {
    const repaired = repairJson(source);
    let parsed = false;
    if (repaired !== null && repaired !== source) {
      try {
        value = JSON.parse(repaired);
        parsed = true;
      } catch {
        // The first parser message is the one the model gets.
      }
    }
    if (!parsed) {
      const message = error instanceof Error ? error.message : String(error);
      const position = parserPosition(message);
      const place = position === null ? "" : ` Место: «…${source.slice(Math.max(0, position - 40), position + 20)}…».`;
      return {
        error:
          `Невалидные аргументы tool: ${message}.${place}` +
          ' Частая причина — неэкранированная кавычка " внутри текста (пиши \\" или «ёлочки»). Большой текст отправляй частями.',
      };
    }
  }
  if (!isPlainObject(value)) return { error: NOT_AN_OBJECT };
  return { args: value };
}

// ---- Aliases -----------------------------------------------------------------------------------------

const GENERAL_ALIASES: Record<string, string> = { file_path: "path", filepath: "path" };
const TOOL_ALIASES: Record<string, Record<string, string>> = {
  ui_read_text: { chars: "max_chars", limit: "max_chars", max_length: "max_chars" },
  read_file: { start_line: "offset", line: "offset", lines: "limit", max_lines: "limit" },
  keyboard_type: { enter: "press_enter", submit: "press_enter" },
};

function moveAliases(definition: ToolDefinition, args: Args, table: Record<string, string>): Args {
  const properties = definition.schema.properties;
  let result = args;
  for (const [alias, target] of Object.entries(table)) {
    if (!(alias in result) || alias in properties || !(target in properties) || target in result) continue;
    if (result === args) result = { ...args };
    result[target] = result[alias];
    delete result[alias];
  }
  return result;
}

/** Moves known aliases to their schema keys; the object is copied only when something moves. */
export function applyArgumentAliases(definition: ToolDefinition, args: Args): Args {
  const general = moveAliases(definition, args, GENERAL_ALIASES);
  return moveAliases(definition, general, TOOL_ALIASES[definition.name] ?? {});
}

// ---- Coercion ----------------------------------------------------------------------------------------

const NUMBER_TEXT = /^-?\d+(?:\.\d+)?$/;

/** Strings that stand for arrays, objects or numbers of the schema become those values. */
export function coerceArguments(definition: ToolDefinition, args: Args): Args {
  let result = args;
  for (const [key, value] of Object.entries(args)) {
    const type = definition.schema.properties[key]?.type;
    if (typeof value !== "string" || type === undefined) continue;
    const trimmed = value.trim();
    let coerced: unknown = value;
    if ((type === "array" || type === "object") && (trimmed.startsWith("[") || trimmed.startsWith("{"))) {
      try {
        const parsed: unknown = JSON.parse(trimmed);
        if (type === "array" ? Array.isArray(parsed) : isPlainObject(parsed)) coerced = parsed;
      } catch {
        // The string stays, and the check names the type it should have.
      }
    } else if ((type === "number" || type === "integer") && NUMBER_TEXT.test(trimmed)) {
      const number = Number(trimmed);
      if (type === "number" || Number.isInteger(number)) coerced = number;
    }
    if (coerced !== value) {
      if (result === args) result = { ...args };
      result[key] = coerced;
    }
  }
  return result;
}

// ---- Paths against the work folder ---------------------------------------------------------------------

const PATH_KEYS = ["path", "from", "to", "destination", "cwd"] as const;

function resolvable(value: unknown): value is string {
  return typeof value === "string" && value !== "" && !isAbsolutePath(value) && !isUrl(value);
}

/** Relative paths of the usual path arguments joined to the work folder; `output` is never touched here. */
export function resolveArgumentPaths(args: Args, folder: string): Args {
  let result = args;
  const set = (key: string, value: unknown) => {
    if (result === args) result = { ...args };
    result[key] = value;
  };
  for (const key of PATH_KEYS) {
    const value = args[key];
    if (resolvable(value)) set(key, joinToFolder(folder, value));
  }
  const paths = args.paths;
  if (Array.isArray(paths) && paths.some(resolvable)) {
    set(
      "paths",
      paths.map((item) => (resolvable(item) ? joinToFolder(folder, item) : item)),
    );
  }
  return result;
}

// ---- The check -------------------------------------------------------------------------------------------

const TYPE_PHRASES: Record<string, string> = {
  string: "должен быть строкой",
  array: "должен быть массивом",
  number: "должен быть числом",
  integer: "должен быть целым числом",
  boolean: "должен быть boolean",
  object: "должен быть объектом",
};

function typeMatches(type: string, value: unknown): boolean {
  switch (type) {
    case "string":
      return typeof value === "string";
    case "array":
      return Array.isArray(value);
    case "number":
      return typeof value === "number" && Number.isFinite(value);
    case "integer":
      return typeof value === "number" && Number.isInteger(value);
    case "boolean":
      return typeof value === "boolean";
    case "object":
      return isPlainObject(value);
    default:
      return true;
  }
}

/** The type or enum phrase for a value that does not fit its schema, or null. */
function valueProblem(schema: PropertySchema, value: unknown): string | null {
  if (schema.type !== undefined && !typeMatches(schema.type, value)) return TYPE_PHRASES[schema.type];
  if (schema.enum !== undefined && !schema.enum.includes(value as string | number)) {
    return `должен быть одним из: ${schema.enum.join(", ")}`;
  }
  return null;
}

/** The first problem of the arguments, or null: object, required keys, unknown keys, types, enums, array items. */
export function checkArguments(definition: ToolDefinition, args: unknown): string | null {
  if (!isPlainObject(args)) return NOT_AN_OBJECT;
  const { properties, required } = definition.schema;
  for (const key of required) {
    if (!(key in args)) return `Отсутствует обязательный аргумент: ${key}`;
  }
  const known = Object.keys(properties);
  for (const [key, value] of Object.entries(args)) {
    const schema = properties[key];
    if (schema === undefined) {
      return known.length === 0 ? `Неизвестный аргумент: ${key}. Аргументов у этого tool нет` : `Неизвестный аргумент: ${key}. Допустимые: ${known.join(", ")}`;
    }
    if (value === null) continue;
    const problem = valueProblem(schema, value);
    if (problem !== null) return `Аргумент ${key} ${problem}`;
    const items = schema.items;
    if (schema.type !== "array" || items?.type !== "object" || items.properties === undefined) continue;
    const list = value as unknown[];
    for (let index = 0; index < list.length; index += 1) {
      const item = list[index];
      if (!isPlainObject(item)) return `${key}[${index}] должен быть объектом`;
      for (const itemKey of items.required ?? []) {
        if (!(itemKey in item)) return `${key}[${index}]: отсутствует обязательный аргумент ${itemKey}`;
      }
      for (const [itemKey, itemSchema] of Object.entries(items.properties)) {
        const itemValue = item[itemKey];
        if (itemValue === undefined || itemValue === null) continue;
        const itemProblem = valueProblem(itemSchema, itemValue);
        if (itemProblem !== null) return `${key}[${index}]: ${itemKey} ${itemProblem}`;
      }
    }
  }
  return null;
}

// ---- Closest name ------------------------------------------------------------------------------------------

function editDistance(a: string, b: string): number {
  let previous = Array.from({ length: b.length + 1 }, (_, index) => index);
  for (let i = 1; i <= a.length; i += 1) {
    const current = [i];
    for (let j = 1; j <= b.length; j += 1) {
      current[j] = Math.min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    previous = current;
  }
  return previous[b.length];
}

/** The known name nearest to an unknown one, within max(2, length / 4) edits; the first of equals wins. */
export function closestName(name: string, names: readonly string[]): string | null {
  const limit = Math.max(2, Math.floor(name.length / 4));
  let best: string | null = null;
  let bestDistance = Infinity;
  for (const candidate of names) {
    const distance = editDistance(name, candidate);
    if (distance <= limit && distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}
