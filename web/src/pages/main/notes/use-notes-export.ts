// The notes menu's export of every note as a Markdown file into a new folder, and the erase of the section.
import { newId } from "../../../lib/ids";
import { localDate } from "../../../lib/finance/dates";
import { noteTitle, type Note } from "../../../lib/notes/model";
import type { NotesVault } from "../../../lib/notes/store";
import { executeTool, openPath, selectDirectory } from "../../../lib/wrappers";
import { exportContent, exportFileName } from "./blocks";
import type { NotesTexts } from "./note-groups";
import type { NotesStatus } from "./use-note-editing";

export interface NotesExportOptions {
  store: NotesVault;
  notes: readonly Note[];
  texts: NotesTexts;
  /** Saves the editor's change first. */
  flush: () => Promise<void>;
  setStatus: (status: NotesStatus | null) => void;
  clearEditor: () => void;
}

export function useNotesExport({ store, notes, texts, flush, setStatus, clearEditor }: NotesExportOptions) {
  const exportAll = async () => {
    await flush();
    if (notes.length === 0) return setStatus({ text: texts.export.nothing });
    const parent = await selectDirectory();
    if (parent === null) return;
    const run = (name: string, args: Record<string, unknown>) => executeTool({ id: `notes-export-${newId()}`, name, args });
    let folder = "";
    for (let n = 1; n <= 50; n += 1) {
      const candidate = `${parent}/${texts.export.folder} ${localDate()}${n > 1 ? ` (${n})` : ""}`;
      if (!(await run("file_info", { path: candidate })).ok) {
        folder = candidate;
        break;
      }
    }
    if (folder === "") return setStatus({ text: `${texts.export.failed} export folder: too many copies` });
    const made = await run("create_directory", { path: folder });
    if (!made.ok) return setStatus({ text: `${texts.export.failed} ${made.error ?? ""}` });
    const used = new Set<string>();
    for (const note of notes) {
      const written = await run("write_file", {
        path: `${folder}/${exportFileName(noteTitle(note), texts.export.untitledFile, used)}`,
        content: exportContent(note.title, note.body),
      });
      if (!written.ok) return setStatus({ text: `${texts.export.failed} ${written.error ?? ""}` });
    }
    setStatus({
      text: `${texts.export.saved}: ${notes.length} → ${folder}`,
      actionLabel: texts.export.open,
      action: () => void openPath(folder).catch(() => undefined),
    });
  };

  const erase = async () => {
    await flush();
    try {
      await store.erase();
      clearEditor();
      setStatus({ text: texts.erase.done });
    } catch {
      setStatus({ text: texts.erase.failed });
    }
  };

  return { exportAll, erase };
}
