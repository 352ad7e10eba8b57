// The English interface dictionary, typed by the Russian one so that no key is missing or extra.
import type { Dictionary } from "../dictionary-type";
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

export const en: Dictionary = { common, account, chat, panel, agent, run, finance, notes, calendar, personal };
