// Building blocks of the tools' JSON schemas: property makers, object schemas, operation lists and locators.

export interface PropertySchema {
  type?: "string" | "number" | "integer" | "boolean" | "array" | "object";
  description?: string;
  enum?: readonly (string | number)[];
  items?: PropertySchema;
  properties?: Record<string, PropertySchema>;
  required?: readonly string[];
  additionalProperties?: boolean;
  minItems?: number;
  maxItems?: number;
  minLength?: number;
  maxLength?: number;
  minimum?: number;
  maximum?: number;
  exclusiveMinimum?: number;
}

export interface ObjectSchema {
  type: "object";
  properties: Record<string, PropertySchema>;
  required: readonly string[];
  additionalProperties: false;
}

type Limits = Omit<PropertySchema, "type" | "description" | "items" | "properties" | "required" | "enum">;

export const str = (description: string, limits: Limits = {}): PropertySchema => ({ type: "string", description, ...limits });
export const num = (description: string, limits: Limits = {}): PropertySchema => ({ type: "number", description, ...limits });
export const int = (description: string, limits: Limits = {}): PropertySchema => ({ type: "integer", description, ...limits });
export const bool = (description: string): PropertySchema => ({ type: "boolean", description });
export const oneOf = (values: readonly (string | number)[], description: string): PropertySchema => ({
  type: typeof values[0] === "number" ? "number" : "string",
  enum: values,
  description,
});
/** A property that accepts several kinds of value: it carries only its description. */
export const anyOf = (description: string): PropertySchema => ({ description });
export const list = (items: PropertySchema, description: string, limits: Limits = {}): PropertySchema => ({
  type: "array",
  items,
  description,
  ...limits,
});
export const strings = (description: string, limits: Limits = {}) => list({ type: "string" }, description, limits);

const PATH_SCHEMAS = new WeakSet<PropertySchema>();
/**
 * A text argument that names a file or folder. The schema the model sees is a plain string; the mark
 * lets the tests hold the schemas against the path arguments the core's registry declares.
 */
export function pathText(description: string): PropertySchema {
  const schema = str(description);
  PATH_SCHEMAS.add(schema);
  return schema;
}
/** A list argument whose items name files or folders. */
export function pathTexts(description: string, limits: Limits = {}): PropertySchema {
  const schema = strings(description, limits);
  PATH_SCHEMAS.add(schema);
  return schema;
}
export const isPathSchema = (schema: PropertySchema | undefined): boolean => schema !== undefined && PATH_SCHEMAS.has(schema);
export const nested = (properties: Record<string, PropertySchema>, required: readonly string[], description: string): PropertySchema => ({
  type: "object",
  properties,
  required,
  description,
});
/** An object argument whose inside the check leaves to the tool. */
export const freeObject = (description: string): PropertySchema => ({ type: "object", description });

/** The schema of a tool's parameters: always an object without extra keys. */
export function objectSchema(properties: Record<string, PropertySchema>, required: readonly string[] = []): ObjectSchema {
  return { type: "object", properties, required, additionalProperties: false };
}

/** A list of operations: at least one item, each with a required `op` of the given values. */
export function operationList(ops: readonly string[], shared: Record<string, PropertySchema>, description: string): PropertySchema {
  return list({ type: "object", properties: { op: oneOf(ops, "Операция"), ...shared }, required: ["op"] }, description, { minItems: 1 });
}

export const region = () =>
  nested(
    { x: num("Левый край, пиксели"), y: num("Верхний край, пиксели"), width: num("Ширина"), height: num("Высота") },
    ["x", "y", "width", "height"],
    "Прямоугольник на экране",
  );

const SPREADSHEET_OPS = [
  "set_cell",
  "set_range",
  "append_rows",
  "insert_rows",
  "delete_rows",
  "insert_columns",
  "delete_columns",
  "set_number_format",
  "set_style",
  "set_column_width",
  "autofilter",
  "freeze",
  "add_sheet",
  "rename_sheet",
  "delete_sheet",
  "merge",
] as const;

/** Spreadsheet operations, shared by the file tool and the live Excel tool. */
export const spreadsheetOperations = (description: string) =>
  operationList(
    SPREADSHEET_OPS,
    {
      sheet: str("Лист; по умолчанию первый"),
      cell: str("Ячейка, например B2"),
      range: str("Диапазон, например A1:C10"),
      start: str("Левая верхняя ячейка для set_range"),
      rows: anyOf("Для set_range и append_rows — массив строк (каждая — массив значений); для freeze — число строк"),
      start_column: str("Колонка, с которой пишутся строки append_rows"),
      at: anyOf("Номер строки с 1, или буква либо номер колонки"),
      count: int("Сколько строк или колонок", { minimum: 1 }),
      format: str("Числовой формат, например # ##0,00"),
      bold: bool("Полужирный"),
      italic: bool("Курсив"),
      size: num("Размер шрифта"),
      wrap: bool("Переносить текст"),
      fill: str("Цвет заливки, #RRGGBB"),
      font_color: str("Цвет шрифта, #RRGGBB"),
      column: str("Колонка: буква или номер"),
      width: num("Ширина колонки", { exclusiveMinimum: 0 }),
      cols: int("Закрепить колонок", { minimum: 0 }),
      name: str("Имя листа"),
      value: anyOf("Значение: число, строка или логическое"),
      formula: str("Формула, начиная с ="),
    },
    description,
  );

const DOC_OPS = ["replace", "fill", "append_paragraph", "append_heading", "append_table", "append_blocks", "insert_after", "delete_paragraph"] as const;
const WORD_OPS = ["replace", "fill", "insert_after", "insert_before", "append_paragraph", "append_heading", "delete_paragraph", "comment"] as const;

const documentShared = (): Record<string, PropertySchema> => ({
  find: str("Дословный фрагмент, который заменить"),
  replace: str("Новый текст"),
  ignore_case: bool("Не учитывать регистр при поиске"),
  values: freeObject("Для fill: объект «метка шаблона → значение»"),
  text: str("Текст абзаца или заголовка"),
  style: str("Имя стиля абзаца"),
  bold: bool("Полужирный"),
  level: int("Уровень заголовка", { minimum: 1, maximum: 3 }),
  rows: list({ type: "array" }, "Строки таблицы, каждая — массив ячеек"),
  header: bool("Первая строка — заголовок (по умолчанию true)"),
  anchor_text: str("Уникальный фрагмент абзаца-якоря, до 255 символов", { maxLength: 255 }),
  contains: str("Фрагмент абзаца, который удалить"),
});

/** Document operations of the word-processing file tool. */
export const documentOperations = (description: string) =>
  operationList(
    DOC_OPS,
    {
      ...documentShared(),
      blocks: list({ type: "object" }, "Блоки в формате create_docx (заголовки, абзацы, списки, таблицы)"),
      source: pathText("Путь к Markdown-файлу, разметка которого станет блоками"),
    },
    description,
  );

/** Document operations of the live Word tool. */
export const wordOperations = (description: string) => operationList(WORD_OPS, documentShared(), description);

/** The browser tools' element locator; `withText` false leaves out `text` (the typed text takes that key). */
export function locator(withText = true): Record<string, PropertySchema> {
  const properties: Record<string, PropertySchema> = {
    selector: str("CSS-селектор элемента"),
    text: str("Видимый текст элемента"),
    role: str("ARIA-роль, например button или link"),
    name: str("Доступное имя элемента (вместе с role)"),
    label: str("Подпись поля"),
    placeholder: str("Подсказка внутри поля"),
    test_id: str("Атрибут data-testid"),
    frame_url: str("Часть адреса фрейма, если элемент во фрейме"),
  };
  if (!withText) delete properties.text;
  return properties;
}
