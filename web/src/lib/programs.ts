// The catalogue of free programs the agent may install for conversions, and the permission card's note for one.
import { dictionaryFor } from "./i18n/dictionary";
import { formatSize } from "./i18n/format";
import { currentLanguage } from "./i18n/language";

export interface ProgramCatalogEntry {
  id: string;
  title: string;
  /** The id of the program's package in the Windows package manager. */
  winget: string;
  /** Installing needs administrator rights. */
  admin: boolean;
  /** Approximate download size. */
  sizeMb: number;
}

export const PROGRAM_CATALOG: readonly ProgramCatalogEntry[] = [
  { id: "ffmpeg", title: "FFmpeg", winget: "Gyan.FFmpeg.Essentials", admin: false, sizeMb: 110 },
  { id: "poppler", title: "Poppler", winget: "oschwartz10612.Poppler", admin: false, sizeMb: 20 },
  { id: "pandoc", title: "Pandoc", winget: "JohnMacFarlane.Pandoc", admin: false, sizeMb: 35 },
  { id: "imagemagick", title: "ImageMagick", winget: "ImageMagick.ImageMagick", admin: true, sizeMb: 50 },
  { id: "7zip", title: "7-Zip", winget: "7zip.7zip", admin: true, sizeMb: 2 },
  { id: "libreoffice", title: "LibreOffice", winget: "TheDocumentFoundation.LibreOffice", admin: true, sizeMb: 360 },
  { id: "calibre", title: "Calibre", winget: "calibre.calibre", admin: true, sizeMb: 200 },
  { id: "djvulibre", title: "DjVuLibre", winget: "DjVuLibre.DjView", admin: true, sizeMb: 10 },
];

export function programById(id: string): ProgramCatalogEntry | undefined {
  const key = id.trim().toLowerCase();
  return PROGRAM_CATALOG.find((entry) => entry.id === key);
}

/** The permission card's note: the model's reason without its trailing points, the size and the rights needed. */
export function programCardNote(entry: ProgramCatalogEntry, reason: string, language = currentLanguage()): string {
  const cleaned = reason.replace(/[.\s]+$/u, "");
  return dictionaryFor(language).agent.programs.windows(cleaned, formatSize(entry.sizeMb * 1024 * 1024, language), entry.admin);
}
