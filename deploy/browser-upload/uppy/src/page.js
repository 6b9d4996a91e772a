// The Uppy page's script: Uppy's Dashboard and its S3 plugin, uploading straight to ferrobin's S3
// front. Nothing here is ferrobin's own: each S3 request is presigned by the page's server
// (POST /s3/sign, the application's part, which decides the key and signs only what the logged-in
// user may write), and the plugin speaks S3 with the URL it gets. Files above 10 MiB go in 5 MiB
// parts. Built into ../dist by `npm run build`.
import Uppy from '@uppy/core'
import Dashboard from '@uppy/dashboard'
import AwsS3 from '@uppy/aws-s3'
import '@uppy/core/css/style.min.css'
import '@uppy/dashboard/css/style.min.css'

const MiB = 1024 * 1024
const status = document.getElementById('status')

async function signRequest (request) {
  const answer = await fetch('/s3/sign', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(request),
  })
  if (!answer.ok) throw new Error(`signing refused (${answer.status})`)
  return answer.json()
}

const uppy = new Uppy({ id: 'ferrobin' })
  .use(Dashboard, { inline: true, target: '#uppy', height: 360, proudlyDisplayPoweredByUppy: false })
  .use(AwsS3, {
    shouldUseMultipart: (file) => file.size > 10 * MiB,
    getChunkSize: () => 5 * MiB,
    signRequest,
  })

uppy.on('complete', (result) => {
  const stored = result.successful.map((file) => file.s3Multipart?.key ?? file.response?.body?.key)
  status.dataset.state = result.failed.length ? 'failed' : 'done'
  status.textContent = result.failed.length
    ? `failed: ${result.failed.map((file) => file.error).join('; ')}`
    : `stored: ${stored.join(', ')}`
})
uppy.on('upload-error', (file, error) => {
  status.dataset.state = 'failed'
  status.textContent = `failed: ${error.message}`
})

window.uppy = uppy // for the page's test
