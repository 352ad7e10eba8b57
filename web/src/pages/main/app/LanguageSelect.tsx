// The interface-language choice, offered wherever the user may want to switch (sign-in screen, main menu).
import { useSyncExternalStore } from "react";
import { NativeSelect } from "@mantine/core";
import {
  englishAllowed,
  languagePreference,
  setLanguagePreference,
  subscribeLanguage,
  type LanguagePreference,
} from "../../../lib/i18n/language";
import { useDictionary } from "../../common/use-dictionary";

export function LanguageSelect() {
  const dictionary = useDictionary();
  const preference = useSyncExternalStore(subscribeLanguage, languagePreference);
  const allowed = useSyncExternalStore(subscribeLanguage, englishAllowed);
  // With English switched off by the backend there is nothing to choose.
  if (!allowed) return null;
  const options = dictionary.common.language.options;
  return (
    <NativeSelect
      className="language-select"
      aria-label={dictionary.common.language.title}
      size="xs"
      value={preference}
      onChange={(event) => setLanguagePreference(event.currentTarget.value as LanguagePreference)}
      data={[
        { value: "system", label: options.system },
        { value: "ru", label: options.ru },
        { value: "en", label: options.en },
      ]}
    />
  );
}
