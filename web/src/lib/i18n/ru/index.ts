// The Russian interface dictionary; its tree of keys is the one every dictionary must have.
import { common } from "./common";
import { account } from "./account";
import { chat } from "./chat";

export const ru = { common, account, chat };
