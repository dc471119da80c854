import { computed, type Ref } from 'vue'
import type { SessionFacts, SessionMode } from '@/api'
import { defaultBypassConfig, useBypassStore } from '@/stores/bypass'
import { fillText } from '@/lib/utils'

export interface DetailCell {
  caption: string
  value: string
  /** The value is a made-up sample of the preview. */
  sample?: boolean
  /** Takes the grid's whole width. */
  wide?: boolean
}

const texts = {
  tunnelNote: 'PREVIEW — SAMPLE VALUES, NO TRAFFIC IS CARRIED',
  address: 'YOUR ADDRESS',
  addressTunnel: 'not measured — preview',
  addressBypass: 'unchanged — the bypass hides nothing',
  exit: 'SAMPLE EXIT',
  transport: 'TRANSPORT',
  dns: 'DNS',
  none: 'none',
  dash: '—',
  systemDns: 'system resolver',
  previewDns: 'preview — not in use',
  split: 'split@{strategy} · local',
  doh: 'DoH · {host}',
  dohMore: 'DoH · {host} and {n} more',
}

function hostOf(url: string | undefined): string {
  try {
    return url ? new URL(url).host : ''
  } catch {
    return url ?? ''
  }
}

/**
 * The detail grid: what is known about this computer's connection. The tunnel
 * side shows sample values marked as such; no address is ever shown as the user's.
 */
export function useConnectionDetails(
  mode: Readonly<Ref<SessionMode>>,
  isOn: Readonly<Ref<boolean>>,
  facts: Readonly<Ref<SessionFacts | null>>,
) {
  const bypass = useBypassStore()
  const isBypass = computed(() => mode.value === 'bypass')

  const detailNote = computed(() => (isBypass.value ? null : texts.tunnelNote))
  const details = computed<DetailCell[]>(() => {
    if (!isBypass.value) {
      const on = isOn.value && facts.value !== null
      return [
        { caption: texts.address, value: texts.addressTunnel, wide: true },
        { caption: texts.exit, value: on ? facts.value!.seenIp : texts.dash, sample: on },
        { caption: texts.transport, value: on ? facts.value!.transport : texts.none, sample: on },
        { caption: texts.dns, value: on ? texts.previewDns : texts.systemDns, wide: true },
      ]
    }
    const carried = isOn.value && bypass.running
    const c = bypass.config
    const servers = c.dohServers ?? defaultBypassConfig.dohServers ?? []
    const dns = servers.length > 1 ? texts.dohMore : texts.doh
    return [
      { caption: texts.address, value: texts.addressBypass, wide: true },
      { caption: texts.transport, value: carried ? fillText(texts.split, { strategy: bypass.strategyLabel }) : texts.none },
      {
        caption: texts.dns,
        value: carried && c.doh ? fillText(dns, { host: hostOf(servers[0]), n: servers.length - 1 }) : texts.systemDns,
      },
    ]
  })
  return { isBypass, details, detailNote }
}
