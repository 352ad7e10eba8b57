// Entry script of the control overlay page.
import { elementById, showWindowLabel } from "../shared";

showWindowLabel(elementById("window-label"));
