// Entry script of the main window page.
import "../page.css";
import { elementById, showWindowLabel } from "../shared";
import { showStatus } from "./status";

showWindowLabel(elementById("window-label"));
void showStatus(elementById("status"), window.__NIVORA_PROFILE__);
