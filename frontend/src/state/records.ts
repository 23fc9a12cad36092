// The records the engine and the backend hand the interface, as far as the
// interface reads them. Everything here arrives as parsed JSON.
import type { Platform } from '../i18n';
import type { Kind } from './logic';

export interface UpdateBuild {
  version?: string;
  build?: string | number;
  notes?: string;
  minOs?: string;
}

export interface Update {
  status?: 'none' | 'available' | 'required';
  latest?: UpdateBuild;
  forceAt?: string;
  critical?: boolean;
}

export interface Info {
  version: string;
  signedIn: boolean;
  deviceId?: string;
  hasConnectToken: boolean;
  country: string;
  online: boolean;
  lastSyncAt?: number;
  webURL: string;
  hidden: boolean;
  languages: string[];
  update?: Update | null;
  download?: { progress: number; error?: string };
  os: string;
  // The edition: "windows" when the engine leaves it out.
  platform?: Platform;
  auto: { key: string; kind: Kind; mayMoveBack: boolean; pinned: boolean };
}

export interface Prefs {
  protocol: 'auto' | 'wireguard' | 'vless-reality';
  killSwitch?: boolean;
  directSites?: boolean;
  onDemand?: boolean;
  launchAtLogin?: boolean;
  connectAtLogin?: boolean;
  autoOn?: boolean;
}

export interface User {
  email: string;
  role?: string;
  hasPassword?: boolean;
  privacyAcceptedVersion?: string;
}

// "POST /v1/auth/otp/verify" and "/v1/auth/password".
export interface SignInAnswer {
  user?: User;
}

// "GET /v1/me/shield": a category is on/off or an object with its lock
// ("forced", "off", "support"; anything else is no lock).
export interface Shield {
  categories?: Record<string, boolean | { on?: boolean; lock?: string }>;
  locked?: Record<string, string>;
  defaultsChanged?: string[];
  defaultsVersion?: string | number;
  defaultsAck?: string | number;
}

export interface Broadcast {
  id: string;
  title?: string;
  body?: string;
}

// "POST /v1/connect".
export interface ConnectAnswer {
  wireguard?: { address?: string };
}

// The engine's kept results ("configs").
export interface KeptConfig {
  locationId: string;
  kind: Kind;
  countryCode?: string;
  city?: Record<string, string>;
}

// The engine's remembered networks ("networks").
export interface Network {
  key: string;
  type: string;
  network?: string;
  choice: 'auto' | 'stealth' | 'normal';
}

// "GET /v1/me/devices".
export interface Device {
  id: string;
  name: string;
  platform?: string;
  model?: string;
  lastSeenAt?: string;
}

export interface Licence {
  name: string;
  text: string;
}
