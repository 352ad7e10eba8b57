// The notice of a bounced e-mail address, with the field for a new one and, where the server asks, the code
// sent to it; the notice turns into a short confirmation once the address is changed.
import { useState } from "react";
import { Button, Text } from "@mantine/core";
import { useDictionary } from "../../common/use-dictionary";
import type { SessionController, SessionState } from "../session/session";
import type { CreditsView } from "./CreditsContext";
import { BillingSection } from "./BillingSections";
import { CodePrompt } from "./CodePrompt";
import { EmailField } from "./EmailField";

export function BouncedEmail({ state, session, track }: { state: SessionState; session: SessionController; track: CreditsView["track"] }) {
  const texts = useDictionary().account.billing;
  const [address, setAddress] = useState("");
  const [code, setCode] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  if (state.emailProblem === null) {
    return saved ? (
      <Text size="sm" className="billing-email-saved">
        {texts.emailProblemSaved}
      </Text>
    ) : null;
  }
  const save = async (withCode?: string) => {
    setSaving(true);
    setError(null);
    try {
      const result = await session.changeEmail(address.trim().toLowerCase(), withCode);
      if (result.done) setSaved(true);
      else setCodeSent(true);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setSaving(false);
    }
  };
  return (
    <BillingSection title={texts.emailProblemTitle} className="billing-bounced">
      <Text size="sm">{texts.emailProblemText(state.emailProblem.email)}</Text>
      <EmailField label={texts.emailProblemPrompt} value={address} onChange={setAddress} track={track} disabled={codeSent} />
      {codeSent && (
        <div>
          <CodePrompt prompt={texts.emailProblemCodePrompt} value={code} onChange={setCode} onComplete={(value) => void save(value)} />
        </div>
      )}
      {error !== null && (
        <Text size="xs" c="red">
          {error}
        </Text>
      )}
      {!codeSent && (
        <Button size="xs" loading={saving} disabled={address.trim() === ""} onClick={() => void save()}>
          {saving ? texts.emailProblemSaving : texts.emailProblemSave}
        </Button>
      )}
    </BillingSection>
  );
}
