// What a section page shows before it holds anything: a title, a line of what it is for, and example
// requests that go into the section's composer; a page may add its own action below.
import type { ReactNode } from "react";
import { Button, Text } from "@mantine/core";

export interface EmptySectionProps {
  title: string;
  body: string;
  examples: readonly string[];
  onExample(text: string): void;
  children?: ReactNode;
}

export function EmptySection({ title, body, examples, onExample, children }: EmptySectionProps) {
  return (
    <div className="section-empty">
      <Text fw={600} size="lg">
        {title}
      </Text>
      <Text c="dimmed">{body}</Text>
      <div className="section-examples">
        {examples.map((example) => (
          <Button key={example} size="xs" variant="light" onClick={() => onExample(example)}>
            {example}
          </Button>
        ))}
      </div>
      {children}
    </div>
  );
}
