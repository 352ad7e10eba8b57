// The card that asks before a tool runs: the cost checkpoint (stop or go on), the computer's control (once or
// from now on, with a link to its settings), and any other call (deny, once, or until the task ends; always
// for sending to the model).
import { useState } from "react";
import { Button, Group, Text, UnstyledButton } from "@mantine/core";
import IconChevronDown from "@tabler/icons-react/icons/IconChevronDown";
import IconChevronRight from "@tabler/icons-react/icons/IconChevronRight";
import type { PermissionRequest } from "../../../engine/contract";
import { useDictionary } from "../../common/use-dictionary";
import { SettingsLink } from "../settings/open-settings";

export function PermissionCard({ request, onAnswer }: { request: PermissionRequest; onAnswer: (allowed: boolean, remember: boolean) => void }) {
  const texts = useDictionary().chat.permission;
  const [details, setDetails] = useState(false);
  if (request.call.name === "task_cost_checkpoint") {
    return (
      <div className={`permission-card ${request.risk}`}>
        <Text fw={600}>{request.title}</Text>
        {request.note && <Text size="sm">{request.note}</Text>}
        <Group gap="xs" mt="xs">
          <Button size="xs" variant="default" onClick={() => onAnswer(false, false)}>
            {texts.stop}
          </Button>
          <Button size="xs" onClick={() => onAnswer(true, false)}>
            {texts.continue}
          </Button>
        </Group>
      </div>
    );
  }
  if (request.computerUse) {
    return (
      <div className={`permission-card ${request.risk}`}>
        <Text fw={600}>{texts.computerTitle}</Text>
        <Text size="sm">{request.title}</Text>
        <Text size="xs" c="dimmed">
          {texts.computerScope}
        </Text>
        <Text size="xs">
          <SettingsLink section="computer" className="permission-computer-settings">
            {texts.computerSettings}
          </SettingsLink>
        </Text>
        <Group gap="xs" mt="xs">
          <Button size="xs" variant="default" onClick={() => onAnswer(false, false)}>
            {texts.deny}
          </Button>
          <Button size="xs" variant="light" onClick={() => onAnswer(true, false)}>
            {texts.onlyNow}
          </Button>
          {request.canRemember !== false && (
            <Button size="xs" onClick={() => onAnswer(true, true)}>
              {texts.allowComputer}
            </Button>
          )}
        </Group>
      </div>
    );
  }
  const remember = request.call.name === "send_to_model" || request.canRemember === true;
  return (
    <div className={`permission-card ${request.risk}`}>
      <Text fw={600}>{request.title}</Text>
      {request.command && <code className="permission-command">{request.command}</code>}
      {request.note && <Text size="sm">{request.note}</Text>}
      {request.scope && request.scope.length > 0 && (
        <Text size="xs" c="dimmed">
          {request.scope.join(", ")}
        </Text>
      )}
      {request.details && (
        <>
          <UnstyledButton className="permission-details-toggle" onClick={() => setDetails(!details)}>
            <Text size="xs" c="dimmed">
              {details ? <IconChevronDown size={12} /> : <IconChevronRight size={12} />} {texts.details}
            </Text>
          </UnstyledButton>
          {details && <pre className="permission-details">{request.details}</pre>}
        </>
      )}
      <Group gap="xs" mt="xs">
        <Button size="xs" variant="default" onClick={() => onAnswer(false, false)}>
          {texts.deny}
        </Button>
        {remember && (
          <Button size="xs" variant="light" onClick={() => onAnswer(true, true)}>
            {request.call.name === "send_to_model" ? texts.always : texts.untilTaskEnd}
          </Button>
        )}
        <Button size="xs" onClick={() => onAnswer(true, false)}>
          {texts.once}
        </Button>
      </Group>
    </div>
  );
}
