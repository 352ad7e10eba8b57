// The pictures behind the category icon names (the names are those of the ledger's records).
import type { ComponentType } from "react";
import IconArrowBackUp from "@tabler/icons-react/icons/IconArrowBackUp";
import IconArrowsExchange from "@tabler/icons-react/icons/IconArrowsExchange";
import IconAdjustments from "@tabler/icons-react/icons/IconAdjustments";
import IconBabyCarriage from "@tabler/icons-react/icons/IconBabyCarriage";
import IconBriefcase from "@tabler/icons-react/icons/IconBriefcase";
import IconBuildingBank from "@tabler/icons-react/icons/IconBuildingBank";
import IconBus from "@tabler/icons-react/icons/IconBus";
import IconCar from "@tabler/icons-react/icons/IconCar";
import IconCoffee from "@tabler/icons-react/icons/IconCoffee";
import IconCoin from "@tabler/icons-react/icons/IconCoin";
import IconDeviceMobile from "@tabler/icons-react/icons/IconDeviceMobile";
import IconDots from "@tabler/icons-react/icons/IconDots";
import IconGasStation from "@tabler/icons-react/icons/IconGasStation";
import IconGift from "@tabler/icons-react/icons/IconGift";
import IconHome from "@tabler/icons-react/icons/IconHome";
import IconPaw from "@tabler/icons-react/icons/IconPaw";
import IconPercentage from "@tabler/icons-react/icons/IconPercentage";
import IconPill from "@tabler/icons-react/icons/IconPill";
import IconPlane from "@tabler/icons-react/icons/IconPlane";
import IconRepeat from "@tabler/icons-react/icons/IconRepeat";
import IconSchool from "@tabler/icons-react/icons/IconSchool";
import IconScissors from "@tabler/icons-react/icons/IconScissors";
import IconShirt from "@tabler/icons-react/icons/IconShirt";
import IconShoppingCart from "@tabler/icons-react/icons/IconShoppingCart";
import IconTicket from "@tabler/icons-react/icons/IconTicket";
import IconWallet from "@tabler/icons-react/icons/IconWallet";

type Icon = ComponentType<{ size?: number; stroke?: number }>;

export const CATEGORY_ICONS: Record<string, Icon> = {
  "shopping-cart": IconShoppingCart,
  coffee: IconCoffee,
  bus: IconBus,
  "car-taxi-front": IconCar,
  "car-front": IconCar,
  fuel: IconGasStation,
  house: IconHome,
  smartphone: IconDeviceMobile,
  pill: IconPill,
  shirt: IconShirt,
  baby: IconBabyCarriage,
  ticket: IconTicket,
  repeat: IconRepeat,
  gift: IconGift,
  plane: IconPlane,
  "graduation-cap": IconSchool,
  scissors: IconScissors,
  "paw-print": IconPaw,
  landmark: IconBuildingBank,
  ellipsis: IconDots,
  wallet: IconWallet,
  briefcase: IconBriefcase,
  "undo-2": IconArrowBackUp,
  percent: IconPercentage,
  coins: IconCoin,
  transfer: IconArrowsExchange,
  adjust: IconAdjustments,
};

export function CategoryIcon({ name, size = 16 }: { name: string; size?: number }) {
  const Picture = CATEGORY_ICONS[name] ?? IconDots;
  return <Picture size={size} stroke={1.75} />;
}
