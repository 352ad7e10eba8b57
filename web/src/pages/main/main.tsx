// Entry script of the main window page. It loads only the theme and the page transport: the calls whose
// answers the first screen waits for (the chat heads, the stored account, the app's own details and the
// public configuration) go out at once, while the rest of the page's code loads and compiles.
import { applyTheme, storedTheme } from "../../lib/theme";
import { invokeEarly } from "../../lib/ipc";
import { START_CALLS } from "./start-calls";

applyTheme(storedTheme());
invokeEarly(START_CALLS);
void import("./start");
