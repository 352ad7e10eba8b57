// The six-digit code the billing page asks for after sending it by e-mail: the prompt above the boxes, which
// send the code as soon as the last digit is in.
import { PinInput, Text } from "@mantine/core";

export interface CodePromptProps {
  prompt: string;
  value: string;
  onChange(value: string): void;
  onComplete(value: string): void;
  disabled?: boolean;
  className?: string;
}

export function CodePrompt({ prompt, value, onChange, onComplete, disabled, className }: CodePromptProps) {
  return (
    <>
      <Text size="xs">{prompt}</Text>
      <PinInput
        length={6}
        type="number"
        value={value}
        disabled={disabled}
        onChange={onChange}
        onComplete={onComplete}
        aria-label={prompt}
        className={className}
      />
    </>
  );
}
