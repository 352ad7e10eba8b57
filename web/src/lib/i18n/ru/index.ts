// The Russian interface dictionary; its tree of keys is the one every dictionary must have.
import { common } from "./common";
import { account } from "./account";
import { chat } from "./chat";
import { panel } from "./panel";
import { agent } from "./agent";
import { run } from "./run";
import { finance } from "./finance";
import { notes } from "./notes";
import { calendar } from "./calendar";
import { personal } from "./personal";

export const ru = { common, account, chat, panel, agent, run, finance, notes, calendar, personal };
