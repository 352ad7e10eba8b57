// What the chat column shows before its chat has a timeline: the greeting with the computer-access
// question on the first start, else the empty chat's intro question and starter requests.
import { Button, Group, Text } from "@mantine/core";
import { MarkdownText } from "../../common/LazyMarkdown";
import { useDictionary } from "../../common/use-dictionary";
import { SettingsLink } from "../settings/open-settings";

export interface EmptyChatProps {
  onboarding: "access" | "skip" | null;
  onOnboarding: (choice: "granted" | "deferred" | "skipped") => void;
  /** The empty chat's intro question: sends its prompt at once. */
  onIntro?: (prompt: string) => void;
  /** A starter of the empty chat's grid: puts its prompt into the composer. */
  onStarter?: (prompt: string) => void;
}

export function EmptyChat(props: EmptyChatProps) {
  const dictionary = useDictionary();
  const chat = dictionary.chat;
  return (
    <section className="timeline">
      {props.onboarding !== null ? (
        <div className="onboarding">
          <MarkdownText className="assistant-message">{chat.onboarding.greeting}</MarkdownText>
          <div className="onboarding-strip">
            {props.onboarding === "access" ? (
              <section className="computer-access-card computer-access-prompt" aria-labelledby="computer-access-title">
                <Text fw={600} id="computer-access-title">
                  {dictionary.account.computerAccess.title}
                </Text>
                <Text size="sm">{dictionary.account.computerAccess.body}</Text>
                <Text size="sm">{dictionary.account.computerAccess.safety}</Text>
                <Group gap="xs">
                  <Button size="xs" variant="default" onClick={() => props.onOnboarding("deferred")}>
                    {dictionary.account.computerAccess.defer}
                  </Button>
                  <Button size="xs" onClick={() => props.onOnboarding("granted")}>
                    {dictionary.account.computerAccess.allow}
                  </Button>
                </Group>
                <Text size="xs" c="dimmed">
                  <SettingsLink section="computer">{dictionary.account.computerAccess.fine}</SettingsLink>
                </Text>
              </section>
            ) : (
              <Button size="xs" variant="subtle" onClick={() => props.onOnboarding("skipped")}>
                {dictionary.account.onboarding.skip}
              </Button>
            )}
          </div>
        </div>
      ) : (
        <div className="timeline-empty">
          <Text fw={600} size="lg">
            {chat.timeline.emptyTitle}
          </Text>
          <Text c="dimmed">{chat.timeline.emptyBody}</Text>
          <div className="intro-questions">
            <Button variant="light" onClick={() => props.onIntro?.(chat.onboarding.intro.prompt)}>
              {chat.onboarding.intro.title}
            </Button>
          </div>
          <div className="starter-grid">
            {Object.values(chat.onboarding.examples).map((example) => (
              <button type="button" key={example.title} className="starter-card" onClick={() => props.onStarter?.(example.prompt)}>
                <Text fw={600} size="sm">
                  {example.title}
                </Text>
                <Text size="xs" c="dimmed">
                  {example.prompt}
                </Text>
              </button>
            ))}
          </div>
        </div>
      )}
    </section>
  );
}
