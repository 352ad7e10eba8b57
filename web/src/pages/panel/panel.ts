// Entry script of the floating panel page.
import "../page.css";
import { elementById, showWindowLabel } from "../shared";

showWindowLabel(elementById("window-label"));
