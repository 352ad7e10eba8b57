// The interface languages and the stored preference.
export type Language = "ru" | "en";
export type LanguagePreference = Language | "system";
