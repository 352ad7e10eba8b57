// The English interface dictionary, typed by the Russian one so that no key is missing or extra.
import type { Dictionary } from "../dictionary";
import { common } from "./common";
import { account } from "./account";
import { chat } from "./chat";

export const en: Dictionary = { common, account, chat };
