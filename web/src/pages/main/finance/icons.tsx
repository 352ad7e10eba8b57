// The pictures behind the category icon names (the names are those of the ledger's records and of the icon
// catalogue).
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
import IconApple from "@tabler/icons-react/icons/IconApple";
import IconBackpack from "@tabler/icons-react/icons/IconBackpack";
import IconBallFootball from "@tabler/icons-react/icons/IconBallFootball";
import IconBarbell from "@tabler/icons-react/icons/IconBarbell";
import IconBeach from "@tabler/icons-react/icons/IconBeach";
import IconBed from "@tabler/icons-react/icons/IconBed";
import IconBeer from "@tabler/icons-react/icons/IconBeer";
import IconBike from "@tabler/icons-react/icons/IconBike";
import IconBook from "@tabler/icons-react/icons/IconBook";
import IconBread from "@tabler/icons-react/icons/IconBread";
import IconBulb from "@tabler/icons-react/icons/IconBulb";
import IconBurger from "@tabler/icons-react/icons/IconBurger";
import IconCalendar from "@tabler/icons-react/icons/IconCalendar";
import IconCamera from "@tabler/icons-react/icons/IconCamera";
import IconCarrot from "@tabler/icons-react/icons/IconCarrot";
import IconCash from "@tabler/icons-react/icons/IconCash";
import IconCloud from "@tabler/icons-react/icons/IconCloud";
import IconCoins from "@tabler/icons-react/icons/IconCoins";
import IconCreditCard from "@tabler/icons-react/icons/IconCreditCard";
import IconCup from "@tabler/icons-react/icons/IconCup";
import IconDental from "@tabler/icons-react/icons/IconDental";
import IconDeviceGamepad2 from "@tabler/icons-react/icons/IconDeviceGamepad2";
import IconDeviceLaptop from "@tabler/icons-react/icons/IconDeviceLaptop";
import IconDeviceTv from "@tabler/icons-react/icons/IconDeviceTv";
import IconDiamond from "@tabler/icons-react/icons/IconDiamond";
import IconDroplet from "@tabler/icons-react/icons/IconDroplet";
import IconEgg from "@tabler/icons-react/icons/IconEgg";
import IconEyeglass from "@tabler/icons-react/icons/IconEyeglass";
import IconFish from "@tabler/icons-react/icons/IconFish";
import IconFlame from "@tabler/icons-react/icons/IconFlame";
import IconGlass from "@tabler/icons-react/icons/IconGlass";
import IconHammer from "@tabler/icons-react/icons/IconHammer";
import IconHeart from "@tabler/icons-react/icons/IconHeart";
import IconHeartHandshake from "@tabler/icons-react/icons/IconHeartHandshake";
import IconHeartbeat from "@tabler/icons-react/icons/IconHeartbeat";
import IconHelpCircle from "@tabler/icons-react/icons/IconHelpCircle";
import IconIceCream from "@tabler/icons-react/icons/IconIceCream";
import IconId from "@tabler/icons-react/icons/IconId";
import IconKey from "@tabler/icons-react/icons/IconKey";
import IconLanguage from "@tabler/icons-react/icons/IconLanguage";
import IconLego from "@tabler/icons-react/icons/IconLego";
import IconLuggage from "@tabler/icons-react/icons/IconLuggage";
import IconMail from "@tabler/icons-react/icons/IconMail";
import IconMap from "@tabler/icons-react/icons/IconMap";
import IconMeat from "@tabler/icons-react/icons/IconMeat";
import IconMilk from "@tabler/icons-react/icons/IconMilk";
import IconMovie from "@tabler/icons-react/icons/IconMovie";
import IconMusic from "@tabler/icons-react/icons/IconMusic";
import IconNotebook from "@tabler/icons-react/icons/IconNotebook";
import IconPackage from "@tabler/icons-react/icons/IconPackage";
import IconPalette from "@tabler/icons-react/icons/IconPalette";
import IconParking from "@tabler/icons-react/icons/IconParking";
import IconPencil from "@tabler/icons-react/icons/IconPencil";
import IconPigMoney from "@tabler/icons-react/icons/IconPigMoney";
import IconPizza from "@tabler/icons-react/icons/IconPizza";
import IconReceipt from "@tabler/icons-react/icons/IconReceipt";
import IconRun from "@tabler/icons-react/icons/IconRun";
import IconShoe from "@tabler/icons-react/icons/IconShoe";
import IconShoppingBag from "@tabler/icons-react/icons/IconShoppingBag";
import IconSmoking from "@tabler/icons-react/icons/IconSmoking";
import IconSofa from "@tabler/icons-react/icons/IconSofa";
import IconSpray from "@tabler/icons-react/icons/IconSpray";
import IconStar from "@tabler/icons-react/icons/IconStar";
import IconStethoscope from "@tabler/icons-react/icons/IconStethoscope";
import IconSwimming from "@tabler/icons-react/icons/IconSwimming";
import IconTag from "@tabler/icons-react/icons/IconTag";
import IconTent from "@tabler/icons-react/icons/IconTent";
import IconTool from "@tabler/icons-react/icons/IconTool";
import IconToolsKitchen2 from "@tabler/icons-react/icons/IconToolsKitchen2";
import IconTrain from "@tabler/icons-react/icons/IconTrain";
import IconTrendingUp from "@tabler/icons-react/icons/IconTrendingUp";
import IconTrophy from "@tabler/icons-react/icons/IconTrophy";
import IconUsers from "@tabler/icons-react/icons/IconUsers";
import IconVaccine from "@tabler/icons-react/icons/IconVaccine";
import IconWifi from "@tabler/icons-react/icons/IconWifi";
import IconYoga from "@tabler/icons-react/icons/IconYoga";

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
  apple: IconApple,
  carrot: IconCarrot,
  croissant: IconBread,
  egg: IconEgg,
  fish: IconFish,
  milk: IconMilk,
  beef: IconMeat,
  utensils: IconToolsKitchen2,
  pizza: IconPizza,
  sandwich: IconBurger,
  "cup-soda": IconCup,
  beer: IconBeer,
  wine: IconGlass,
  "ice-cream-cone": IconIceCream,
  "train-front": IconTrain,
  bike: IconBike,
  "square-parking": IconParking,
  wrench: IconTool,
  "key-round": IconKey,
  lightbulb: IconBulb,
  droplet: IconDroplet,
  flame: IconFlame,
  sofa: IconSofa,
  hammer: IconHammer,
  "spray-can": IconSpray,
  stethoscope: IconStethoscope,
  "heart-pulse": IconHeartbeat,
  tooth: IconDental,
  glasses: IconEyeglass,
  syringe: IconVaccine,
  dumbbell: IconBarbell,
  trophy: IconTrophy,
  football: IconBallFootball,
  waves: IconSwimming,
  footprints: IconRun,
  yoga: IconYoga,
  clapperboard: IconMovie,
  "gamepad-2": IconDeviceGamepad2,
  music: IconMusic,
  "book-open": IconBook,
  palette: IconPalette,
  camera: IconCamera,
  "shopping-bag": IconShoppingBag,
  shoe: IconShoe,
  package: IconPackage,
  laptop: IconDeviceLaptop,
  gem: IconDiamond,
  tag: IconTag,
  heart: IconHeart,
  "toy-brick": IconLego,
  users: IconUsers,
  pencil: IconPencil,
  backpack: IconBackpack,
  "notebook-pen": IconNotebook,
  languages: IconLanguage,
  banknote: IconCash,
  "hand-coins": IconCoins,
  "piggy-bank": IconPigMoney,
  "trending-up": IconTrendingUp,
  "credit-card": IconCreditCard,
  bed: IconBed,
  luggage: IconLuggage,
  map: IconMap,
  tent: IconTent,
  "tree-palm": IconBeach,
  "id-card": IconId,
  wifi: IconWifi,
  tv: IconDeviceTv,
  cloud: IconCloud,
  mail: IconMail,
  star: IconStar,
  receipt: IconReceipt,
  calendar: IconCalendar,
  "hand-heart": IconHeartHandshake,
  cigarette: IconSmoking,
  "circle-help": IconHelpCircle,
  transfer: IconArrowsExchange,
  adjust: IconAdjustments,
};

export function CategoryIcon({ name, size = 16 }: { name: string; size?: number }) {
  const Picture = CATEGORY_ICONS[name] ?? IconDots;
  return <Picture size={size} stroke={1.75} />;
}
