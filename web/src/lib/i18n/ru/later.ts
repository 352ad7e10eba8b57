// The Russian texts that only the agent engine reads (its status lines and its permission questions): a
// chunk of their own, loaded before the engine (see ../later.ts), so the first screen does not parse them.
import { run } from "./run";
import { permissions } from "./agent-permissions";

export const later = { run, permissions };
