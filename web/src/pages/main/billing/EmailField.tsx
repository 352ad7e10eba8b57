// The e-mail field of the billing page, with a suggestion under it when the address looks mistyped (a
// known domain misspelt); the suggestion shown and taken are both counted.
import { useEffect, useRef } from "react";
import { Anchor, TextInput } from "@mantine/core";
import { suggestEmail } from "../../../lib/billing/email-typo";
import { useDictionary } from "../../common/use-dictionary";
import type { CreditsView } from "./CreditsContext";

export function EmailField({
  label,
  value,
  onChange,
  track,
  disabled,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  track: CreditsView["track"];
  disabled?: boolean;
}) {
  const texts = useDictionary().account.billing;
  const suggestion = suggestEmail(value);
  const suggested = useRef<string | null>(null);
  useEffect(() => {
    if (suggestion !== null && suggested.current !== suggestion) {
      suggested.current = suggestion;
      track("email_typo_suggested", {});
    }
  }, [suggestion, track]);
  return (
    <div>
      <TextInput
        label={label}
        type="email"
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(event.currentTarget.value)}
        className="billing-email"
      />
      {suggestion !== null && (
        <Anchor
          component="button"
          size="xs"
          className="email-typo"
          onClick={() => {
            track("email_typo_accepted", {});
            onChange(suggestion);
          }}
        >
          {texts.typoSuggestion(suggestion)}
        </Anchor>
      )}
    </div>
  );
}
