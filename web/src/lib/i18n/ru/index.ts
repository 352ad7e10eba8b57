// The Russian interface dictionary; its tree of keys is the one every dictionary must have.
import { common } from "./common";
import { account } from "./account";
import { chat } from "./chat";
import { panel } from "./panel";
import { agent } from "./agent";
import type { run } from "./run";
import { finance } from "./finance";
import { notes } from "./notes";
import { calendar } from "./calendar";
import { personal } from "./personal";
import { laterTexts } from "../later";

export const ru = {
  common,
  account,
  chat,
  panel,
  agent,
  // The engine's status lines load with the engine (see ../later.ts).
  get run(): typeof run {
    return laterTexts().run;
  },
  finance,
  notes,
  calendar,
  personal,
};
