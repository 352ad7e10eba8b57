// The microphone drawn on the panel's dictation buttons.
export function MicIcon() {
  return (
    <svg width="14" height="16" viewBox="0 0 14 16" aria-hidden="true">
      <rect x="4" y="1" width="6" height="9" rx="3" fill="currentColor" />
      <path d="M1.5 7.5a5.5 5.5 0 0 0 11 0M7 13v2" stroke="currentColor" strokeWidth="1.5" fill="none" strokeLinecap="round" />
    </svg>
  );
}
