// Entry script of the panel menu page.
import "../page.css";
import { elementById, showWindowLabel } from "../shared";

showWindowLabel(elementById("window-label"));
