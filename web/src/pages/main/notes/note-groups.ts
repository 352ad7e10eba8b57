// How the notes list dates a note and groups the notes: pinned, this week, then by month.
import type { Note } from "../../../lib/notes/model";
import type { useDictionary } from "../../common/use-dictionary";

export type NotesTexts = ReturnType<typeof useDictionary>["notes"];

export interface NoteGroup {
  title: string;
  notes: Note[];
}

/** The time of the day for today's changes, else a day name this week, else the date. */
export function changeTime(ms: number, texts: NotesTexts): string {
  if (ms <= 0) return "";
  const at = new Date(ms);
  const now = new Date();
  const day = (date: Date) => new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
  const diff = Math.round((day(now) - day(at)) / 86_400_000);
  if (diff === 0) return `${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`;
  if (diff === 1) return texts.dates.yesterday;
  if (diff < 7) return texts.dates.weekdaysShort[at.getDay()];
  return `${at.getDate()} ${texts.dates.monthsShort[at.getMonth()]}${at.getFullYear() !== now.getFullYear() ? ` ${at.getFullYear()}` : ""}`;
}

export function groupNotes(notes: readonly Note[], texts: NotesTexts): NoteGroup[] {
  const now = new Date();
  const monday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - ((now.getDay() + 6) % 7)).getTime();
  const pinned: Note[] = [];
  const week: Note[] = [];
  const months = new Map<string, Note[]>();
  for (const note of notes) {
    if (note.pinned) pinned.push(note);
    else if (note.updatedAt >= monday) week.push(note);
    else {
      const at = new Date(note.updatedAt);
      const key = `${at.getFullYear()}-${at.getMonth()}`;
      const month = months.get(key);
      if (month === undefined) months.set(key, [note]);
      else month.push(note);
    }
  }
  const monthTitle = (key: string) => {
    const [year, month] = key.split("-").map(Number);
    const name = texts.dates.months[month];
    const title = name.charAt(0).toUpperCase() + name.slice(1);
    return year === now.getFullYear() ? title : texts.dates.monthYear(title, year);
  };
  return [
    { title: texts.groups.pinned, notes: pinned },
    { title: texts.groups.week, notes: week },
    ...[...months].map(([key, list]) => ({ title: monthTitle(key), notes: list })),
  ];
}
