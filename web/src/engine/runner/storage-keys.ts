// The local-storage keys of the task runner's settings, on their own so that screens can read them
// without loading the engine.
export const PERMISSION_MODE_KEY = "nivora-permission-mode";
export const COMPUTER_CONSENT_KEY = "nivora-computer-consent";
export const COMPUTER_DECISION_KEY = "nivora-computer-consent-decision-v1";
