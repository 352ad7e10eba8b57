// The guest's e-mail step under the plan cards: the address, then the code, with a way back to the plans.
import { Anchor, Button, Group, Loader, Text } from "@mantine/core";
import { CodePrompt } from "./CodePrompt";
import { EmailField } from "./EmailField";
import { useGuestEmailStep, type GuestEmailStepOptions } from "./use-guest-email-step";

export function GuestEmailStep(props: GuestEmailStepOptions) {
  const { texts, codesEnabled, stage, setStage, address, setAddress, code, setCode, busy, error, note, track, requestCode, submitEmail, submitCode, close } =
    useGuestEmailStep(props);
  return (
    <div className="billing-guest-step" data-stage={stage}>
      <Text fw={600} size="sm">
        {texts.linkingTitle}
      </Text>
      <Text size="xs" c="dimmed">
        {codesEnabled ? texts.linkingNote : texts.guestEmailNote}
      </Text>
      {note !== null ? (
        <Text size="sm" className="billing-signed-into-existing">
          {note}
        </Text>
      ) : stage === "email" ? (
        <>
          <EmailField label={texts.emailPrompt} value={address} onChange={setAddress} track={track} />
          <Group gap="xs">
            <Button
              size="xs"
              loading={busy}
              disabled={!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(address.trim())}
              onClick={() => void submitEmail()}
              className="billing-guest-submit"
            >
              {texts.toPayment}
            </Button>
            <Button size="xs" variant="default" onClick={close}>
              {texts.guestBack}
            </Button>
          </Group>
        </>
      ) : (
        <>
          <CodePrompt
            prompt={texts.codePrompt}
            value={code}
            disabled={busy}
            onChange={setCode}
            onComplete={(value) => void submitCode(value)}
            className="billing-guest-code"
          />
          <Group gap="xs">
            <Anchor component="button" size="xs" onClick={() => void requestCode(true)}>
              {texts.resendCode}
            </Anchor>
            <Anchor
              component="button"
              size="xs"
              onClick={() => {
                track("guest_email_address_changed", {});
                setStage("email");
                setCode("");
              }}
            >
              {texts.changeAddress}
            </Anchor>
            <Button size="xs" variant="default" onClick={close}>
              {texts.guestBack}
            </Button>
          </Group>
        </>
      )}
      {busy && <Loader size="xs" />}
      {error !== null && (
        <Text size="xs" c="red" role="alert">
          {error}
        </Text>
      )}
    </div>
  );
}
