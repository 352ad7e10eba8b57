// Path texts as the engine judges them: absolute forms, normalisation with "." and "..", joining, keys and containment.
//
// Paths come from the model as text and are judged before the core sees them, so the rules work on
// the text alone: a drive path ("C:\x") or a UNC path ("\\server\share") is a Windows path and is
// compared without case; a path beginning with "/" is a POSIX path and is compared exactly.

export type PathRoot = { root: string; separator: "\\" | "/"; caseless: boolean };

const DRIVE = /^[A-Za-z]:[\\/]/;

/** The root of an absolute path ("C:\", "\\", "/"), or null for a relative one. */
export function pathRoot(path: string): PathRoot | null {
  if (DRIVE.test(path)) return { root: `${path.slice(0, 2)}\\`, separator: "\\", caseless: true };
  if (path.startsWith("\\\\")) return { root: "\\\\", separator: "\\", caseless: true };
  if (path.startsWith("/")) return { root: "/", separator: "/", caseless: false };
  return null;
}

export const isAbsolutePath = (path: string) => pathRoot(path) !== null;

/** Whether the text is an http or https address rather than a path. */
export const isUrl = (text: string) => /^https?:\/\//i.test(text);

/**
 * The absolute path with its root kept, empty and "." segments dropped and ".." taking away the
 * segment before it; null for a relative path or one whose ".." climbs above the root.
 */
export function normalizePath(path: string): string | null {
  const root = pathRoot(path);
  if (root === null) return null;
  const rest = root.root === "\\\\" ? path.slice(2) : path.slice(root.root === "/" ? 1 : 3);
  const segments: string[] = [];
  for (const segment of rest.split(/[\\/]+/)) {
    if (segment === "" || segment === ".") continue;
    if (segment === "..") {
      if (segments.length === 0) return null;
      segments.pop();
      continue;
    }
    segments.push(segment);
  }
  return root.root + segments.join(root.separator);
}

/** The relative path joined to the folder ("." is the folder itself), normalised when it can be. */
export function joinToFolder(folder: string, relative: string): string {
  if (relative === ".") return folder;
  const root = pathRoot(folder);
  const separator = root?.separator ?? "/";
  const base = folder.replace(/[\\/]+$/, "");
  const joined = `${base === "" ? (root?.root ?? "") : base}${base === "" ? "" : separator}${relative}`;
  return normalizePath(joined) ?? joined;
}

/**
 * The comparable form of an absolute path: normalised, forward slashes, no trailing slash, lower
 * case for a Windows path only. Null when the path cannot be normalised.
 */
export function comparablePath(path: string): string | null {
  const normalized = normalizePath(path.trim());
  if (normalized === null) return null;
  const root = pathRoot(normalized)!;
  let text = normalized.replace(/\\/g, "/");
  if (text.length > 1) text = text.replace(/\/+$/, "");
  if (root.root === "\\\\") text = `//${text.replace(/^\/+/, "")}`;
  return root.caseless ? text.toLowerCase() : text;
}

/** Whether `path` is `folder` or lies below it; both must be absolute and normalisable. */
export function isInside(path: string, folder: string): boolean {
  const inner = comparablePath(path);
  const outer = comparablePath(folder);
  if (inner === null || outer === null) return false;
  if (inner === outer) return true;
  return inner.startsWith(outer.endsWith("/") ? outer : `${outer}/`);
}

/** The segments of `path` below `folder` (which must contain it), in their written case. */
export function segmentsBelow(path: string, folder: string): string[] {
  const inner = normalizePath(path.trim());
  const outer = normalizePath(folder.trim());
  if (inner === null || outer === null) return [];
  const all = inner.split(/[\\/]+/).filter((segment) => segment !== "");
  const top = outer.split(/[\\/]+/).filter((segment) => segment !== "");
  return all.slice(top.length);
}

/**
 * The key of a path for resource locks: trimmed, backslashes turned into "/", repeated slashes
 * made one, "." and ".." collapsed, no trailing "/"; lower case only for a Windows path.
 */
export function pathKey(path: string): string {
  const trimmed = path.trim();
  const comparable = comparablePath(trimmed);
  if (comparable !== null) return comparable;
  // A relative path or one that climbs above its root: collapse what can be collapsed, keep the rest.
  const caseless = DRIVE.test(trimmed) || trimmed.startsWith("\\\\");
  const segments: string[] = [];
  for (const segment of trimmed.replace(/\\/g, "/").split(/\/+/)) {
    if (segment === "" || segment === ".") continue;
    if (segment === ".." && segments.length > 0 && segments[segments.length - 1] !== "..") segments.pop();
    else segments.push(segment);
  }
  const text = `${trimmed.startsWith("/") ? "/" : ""}${segments.join("/")}`;
  return caseless ? text.toLowerCase() : text;
}

/** The parent folder's text of a path key, or "" when it has none. */
export function parentKey(key: string): string {
  const index = key.lastIndexOf("/");
  if (index < 0) return "";
  if (index === 0) return key.length > 1 ? "/" : "";
  return key.slice(0, index);
}

/** The last segment of a path, whatever its separators. */
export function baseName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const index = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return index < 0 ? trimmed : trimmed.slice(index + 1);
}

/** The lower-case extension of a path without the point, or "". */
export function extensionOf(path: string): string {
  const name = baseName(path);
  const index = name.lastIndexOf(".");
  return index <= 0 ? "" : name.slice(index + 1).toLowerCase();
}

/** The kind of a produced file by its extension. */
export function artifactKind(path: string): string {
  const extension = extensionOf(path);
  if (extension === "pdf") return "pdf";
  if (extension === "docx") return "docx";
  if (extension === "xlsx" || extension === "xlsm") return "xlsx";
  if (["png", "jpg", "jpeg", "webp", "gif", "bmp", "heic", "heif", "tif", "tiff"].includes(extension)) return "image";
  return "file";
}
