// Source copies: which calls may write into a user's existing file, the name of the copy, and the wish to edit in place.
import { toolFacts } from "../registry/definitions";
import type { ToolCall } from "../types";

export type CopyRuleKind = "edit" | "overwrite" | "live";

/** The rule a call falls under (a fact of its tool): the argument holding the source and the one that receives the copy. */
export interface SourceCopyRule {
  pathArg: string;
  copyArg: string;
  kind: CopyRuleKind;
}

export interface SourceCopyMatch {
  /** The file the call would write into; for the live tools without a path, the open book or document. */
  path: string;
  rule: SourceCopyRule;
}

export const OPEN_EXCEL_BOOK = "открытая книга Excel";
export const OPEN_WORD_DOCUMENT = "открытый документ Word";

const PDF_IN_PLACE = new Set(["extract", "delete", "rotate"]);

const given = (value: unknown) => value !== undefined && value !== null && value !== "";

/**
 * The rule a call falls under, or null. An overwrite rule applies only when the file exists; the
 * caller checks that, since it needs the disk.
 */
export function sourceCopyRule(call: Pick<ToolCall, "name" | "args">): SourceCopyMatch | null {
  const rule = toolFacts(call.name)?.sourceCopy;
  if (rule === undefined) return null;
  const args = call.args;
  if (rule.kind === "edit" && given(args[rule.copyArg])) return null;
  if (call.name === "pdf_pages" && !PDF_IN_PLACE.has(String(args.operation ?? "").toLowerCase())) return null;
  if (rule.kind === "live") {
    if (given(args.output)) return null;
    const format = args.format;
    if (format !== undefined && format !== null && !["xlsx", "docx"].includes(String(format).toLowerCase())) return null;
    const path =
      typeof args[rule.pathArg] === "string" && args[rule.pathArg] !== ""
        ? (args[rule.pathArg] as string)
        : call.name === "excel_save"
          ? OPEN_EXCEL_BOOK
          : OPEN_WORD_DOCUMENT;
    return { path, rule };
  }
  const path = args[rule.pathArg];
  if (typeof path !== "string" || path.trim() === "") return null;
  return { path, rule };
}

const COPY_SUFFIX = / \(НИВОРА(?: (\d+))?\)$/;

/** The name of the copy: "<stem> (НИВОРА)<ext>", then numbered; an existing suffix counts on from its number. */
export function copyName(path: string, taken: (candidate: string) => boolean, now: () => number = Date.now): string {
  const slash = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const dot = path.lastIndexOf(".");
  const hasExtension = dot > slash + 1;
  let stem = hasExtension ? path.slice(0, dot) : path;
  const extension = hasExtension ? path.slice(dot) : "";
  let start = 1;
  const suffix = COPY_SUFFIX.exec(stem);
  if (suffix !== null) {
    start = suffix[1] === undefined ? 2 : Number(suffix[1]) + 1;
    stem = stem.slice(0, suffix.index);
  }
  for (let n = start; n < start + 99; n += 1) {
    const candidate = n === 1 ? `${stem} (НИВОРА)${extension}` : `${stem} (НИВОРА ${n})${extension}`;
    if (!taken(candidate)) return candidate;
  }
  return `${stem} (НИВОРА ${now()})${extension}`;
}

/** The call with its copy argument set: the copy's path, or `as_copy` for the live tools. */
export function withCopyTarget(call: ToolCall, match: SourceCopyMatch, copyPath: string): ToolCall {
  const value = match.rule.kind === "live" ? true : copyPath;
  return { ...call, args: { ...call.args, [match.rule.copyArg]: value } };
}

const IN_PLACE =
  /(в (этом|том|том же|самом|исходном|оригинальном|текущем) (же )?(файле|документе|книге|таблице|pdf|пдф|листе)|в исходник|прямо в (файл|книг|документ|таблиц|н[её]м|ней|исходник)|на месте|поверх(?!ность)|без копи|не (делай|нужно|надо|создавай|сохраняй) (новую |отдельную )?копи|перезапиш|перезапис|сохрани (его |её )?(в )?(тот же|этот) файл|исправь (прямо )?(в )?(самом )?(файле|документе|книге)|отредактируй (сам|исходн)|не создавай новый файл|не плоди файл)/i;

/** Whether the request asks for the edits in the file itself. */
export const wantsInPlace = (text: string) => IN_PLACE.test(text);
