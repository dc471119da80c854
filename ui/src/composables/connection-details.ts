import { computed, type Ref } from 'vue'
import type { SessionFacts, SessionMode } from '@/api'
import type { BypassConfig } from '@/native'
import { defaultBypassConfig } from '@/lib/engine'
import { t, tn, useTexts } from '@/i18n'

export interface DetailCell {
  caption: string
  value: string
  /** The value is a made-up sample of the preview. */
  sample?: boolean
  /** Takes the grid's whole width. */
  wide?: boolean
}

/** What the detail grid reads of the engine (the bypass store, say); read inside computeds, so it should be reactive. */
export interface DetailsEngine {
  readonly running: boolean
  readonly strategyLabel: string
  readonly config: Readonly<BypassConfig>
}

const texts = useTexts('details')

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
  bypass: DetailsEngine,
) {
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
    return [
      { caption: texts.address, value: texts.addressBypass, wide: true },
      { caption: texts.transport, value: carried ? t('details.split', { strategy: bypass.strategyLabel }) : texts.none },
      {
        caption: texts.dns,
        value: !(carried && c.doh)
          ? texts.systemDns
          : servers.length > 1
            ? tn('details.dohMore', servers.length - 1, { host: hostOf(servers[0]) })
            : t('details.doh', { host: hostOf(servers[0]) }),
      },
    ]
  })
  return { isBypass, details, detailNote }
}
